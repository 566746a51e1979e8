"""Verifies HS256 tokens with python3-jwt: argv[1] the secret (with --bytes before it: a hex text
whose bytes are the key), then the tokens; prints each token's header and claims as one JSON line,
or exits non-zero when one does not verify."""
import json
import sys

import jwt

args = sys.argv[1:]
if args[0] == "--bytes":
    secret = bytes.fromhex(args[1])
    tokens = args[2:]
else:
    secret = args[0]
    tokens = args[1:]
for token in tokens:
    claims = jwt.decode(token, secret, algorithms=["HS256"], options={"require": ["exp", "iat"]})
    print(json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}))
