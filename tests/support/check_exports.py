#!/usr/bin/env python3
"""Compares the dynamic symbol table of libvorn.so with the names vorn.h declares.

Every declaration meant for export starts with VORN_API; the declared name is the
one inside "(*name)" for a function-pointer variable, else the identifier before
the first "(" (a function) or before the final ";" (a variable)."""
import re
import subprocess
import sys

header, library = sys.argv[1], sys.argv[2]
text = open(header, encoding="utf-8").read()
text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
text = re.sub(r"//[^\n]*", " ", text)

declared = set()
for m in re.finditer(r"\bVORN_API\b([^;{]*);", text):
    decl = m.group(1)
    ptr = re.search(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)", decl)
    if ptr:
        declared.add(ptr.group(1))
        continue
    fn = re.search(r"([A-Za-z_]\w*)\s*\(", decl)
    if fn:
        declared.add(fn.group(1))
        continue
    var = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*$", decl)
    if var:
        declared.add(var.group(1))

out = subprocess.run(["nm", "-D", "--defined-only", library],
                     check=True, capture_output=True, text=True).stdout
exported = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) >= 3:
        name = parts[2].split("@")[0]
        exported.add(name)
# Linker-made markers are not part of the API.
exported -= {"_init", "_fini", "_edata", "_end", "__bss_start"}

missing = sorted(declared - exported)
extra = sorted(exported - declared)
if missing:
    print("declared in vorn.h but not exported:", *missing, sep="\n  ")
if extra:
    print("exported but not declared in vorn.h:", *extra, sep="\n  ")
if missing or extra:
    sys.exit(1)
print(f"{len(declared)} exported names match vorn.h")
