"""SigMF metadata in the tests: validation against the core schema, and a
reader of a dataset's samples written from the format's rules (not from any
library): a capture segment's first sample lies at byte
sample_start * sample_size + the header_bytes of that segment and of every
segment before it; core:trailing_bytes end the dataset and hold no sample."""
import json
import os
import struct

try:
    import jsonschema
except ImportError:  # Debian's python3-jsonschema: /usr/bin/python3, as ctest runs these tests
    jsonschema = None

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "sigmf_core.schema.json")) as f:
    SCHEMA = json.load(f)
DATATYPE_BYTES = {"8": 1, "16": 2, "32": 4, "64": 8}


def validate(test, meta):
    """Schema, plus what a schema cannot say: arrays sorted by sample_start, a
    namespace used only when declared."""
    if jsonschema is None:
        if os.environ.get("SIGMF_SCHEMA_REQUIRED"):
            test.fail("python3-jsonschema is missing (scripts/deps.sh installs it)")
        test.skipTest("no jsonschema in this python: run with /usr/bin/python3 (python3-jsonschema)")
    jsonschema.validate(meta, SCHEMA)
    for part in ("captures", "annotations"):
        starts = [x["core:sample_start"] for x in meta[part]]
        test.assertEqual(starts, sorted(starts), part)
    declared = {e["name"] for e in meta["global"].get("core:extensions", [])}
    used = {k.split(":")[0] for obj in [meta["global"], *meta["captures"], *meta["annotations"]] for k in obj}
    test.assertTrue(used - {"core"} <= declared, f"namespaces used {used}, declared {declared}")


def sample_size(meta):
    """Bytes of one sample (all channels): ri16_le with 2 channels is 4."""
    g = meta["global"]
    dt = g["core:datatype"]
    bits = dt[2:].split("_")[0]
    width = DATATYPE_BYTES[bits]
    return width * (2 if dt[0] == "c" else 1) * g.get("core:num_channels", 1)


def read_segments(meta, data):
    """Each capture segment's samples as raw bytes, found by the rule alone."""
    size = sample_size(meta)
    caps = meta["captures"]
    trailing = meta["global"].get("core:trailing_bytes", 0)
    header_total = sum(c.get("core:header_bytes", 0) for c in caps)
    samples = (len(data) - trailing - header_total) // size
    out = []
    skipped = 0
    for n, c in enumerate(caps):
        skipped += c.get("core:header_bytes", 0)
        start = c["core:sample_start"]
        end = caps[n + 1]["core:sample_start"] if n + 1 < len(caps) else samples
        first = start * size + skipped
        out.append(data[first:first + (end - start) * size])
    return out


def words(raw):
    return list(struct.unpack(f"<{len(raw) // 4}I", raw))
