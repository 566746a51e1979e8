"""Writes the Edge trust tests' certificates into the folder given: each NAME.pem with NAME.key.

edge: self-signed for edge.local and 127.0.0.1; expired: its validity ended yesterday;
wronghost: names only other.example; other: another key; edge-flipped: edge's certificate with
the last byte of its signature changed (the same key, one byte apart).
"""
import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

folder = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)


def write(name, key, cert_der):
    with open(f"{folder}/{name}.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    cert = x509.load_der_x509_certificate(cert_der)
    with open(f"{folder}/{name}.pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make(name, names, not_before, not_after, key=None):
    key = key or ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    alt = [x509.DNSName(n) for n in names if not n[0].isdigit()] + \
          [x509.IPAddress(ipaddress.ip_address(n)) for n in names if n[0].isdigit()]
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .sign(key, hashes.SHA256()))
    der = cert.public_bytes(serialization.Encoding.DER)
    write(name, key, der)
    return key, der


day = datetime.timedelta(days=1)
edge_key, edge_der = make("edge", ["edge.local", "127.0.0.1"], now - day, now + 30 * day)
make("expired", ["edge.local", "127.0.0.1"], now - 30 * day, now - day)
make("wronghost", ["other.example"], now - day, now + 30 * day)
make("other", ["edge.local", "127.0.0.1"], now - day, now + 30 * day)
flipped = bytearray(edge_der)
flipped[-1] ^= 0x01
write("edge-flipped", edge_key, bytes(flipped))
