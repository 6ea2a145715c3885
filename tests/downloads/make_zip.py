"""Writes a zip archive for the pack tests from a JSON description, then damages it if asked.

    make_zip.py OUT.zip SPEC.json

SPEC: {"entries": [{"name", "data" | "file", "mode", "method": "stored"|"deflated"}],
       "patch": [{"entry": i, "crc": true} | {"entry": i, "method": n} | {"entry": i, "size": n} |
                 {"entry": i, "size64": n}],
       "truncate": n}
"mode" is the Unix mode with its file type (default 0o100644, or 0o40755 for a name ending in
"/"); "size" changes the uncompressed size the central directory declares; "size64" declares a
size past 4 GiB in the central directory's zip64 field; "truncate" cuts that many bytes off the
end.
"""
import json
import struct
import sys
import zipfile


def central_entries(blob):
    end = blob.rindex(b"PK\x05\x06")
    count, _size, offset = struct.unpack_from("<HII", blob, end + 10)
    entries = []
    for _ in range(count):
        assert blob[offset:offset + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", blob, offset + 28)
        local = struct.unpack_from("<I", blob, offset + 42)[0]
        entries.append((offset, local))
        offset += 46 + name_len + extra_len + comment_len
    return entries


def main(out, spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    with zipfile.ZipFile(out, "w") as z:
        for e in spec["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            default = 0o40755 if e["name"].endswith("/") else 0o100644
            info.external_attr = e.get("mode", default) << 16
            if e.get("method") == "deflated":
                info.compress_type = zipfile.ZIP_DEFLATED
            if "file" in e:
                with open(e["file"], "rb") as src:
                    data = src.read()
            else:
                data = e.get("data", "").encode()
            z.writestr(info, data)
        for p in spec.get("patch", []):
            if "size64" in p:
                z.infolist()[p["entry"]].file_size = p["size64"]
    with open(out, "rb") as f:
        blob = bytearray(f.read())
    entries = central_entries(blob)
    for p in spec.get("patch", []):
        central, local = entries[p["entry"]]
        if p.get("crc"):
            for at in (central + 16, local + 14):
                blob[at] ^= 0xFF
        if "method" in p:
            struct.pack_into("<H", blob, central + 10, p["method"])
            struct.pack_into("<H", blob, local + 8, p["method"])
        if "size" in p:
            struct.pack_into("<I", blob, central + 24, p["size"])
    if spec.get("truncate"):
        del blob[-spec["truncate"]:]
    with open(out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
