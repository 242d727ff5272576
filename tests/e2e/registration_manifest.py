"""registration_manifest.py IN OUT: writes the service manifest IN again as
OUT with the role "registration", readable by its owner only; OUT must not
exist yet."""
import json
import os
import sys

doc = json.load(open(sys.argv[1]))
doc["role"] = "registration"
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
