"""Verifies HS256 tokens with python3-jwt: argv[1] the secret, then the tokens; prints each
token's header and claims as one JSON line, or exits non-zero when one does not verify."""
import json
import sys

import jwt

secret = sys.argv[1]
for token in sys.argv[2:]:
    claims = jwt.decode(token, secret, algorithms=["HS256"], options={"require": ["exp", "iat"]})
    print(json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}))
