#!/usr/bin/env python3
"""Checks that every #include of the sources follows the layers.

    programs   tools/<program>/   may include document, store, form, tcp,
                                  base, and its own folder only
    documents  document/          store, form, base
    store      store/             form, base
    form       form/              base
    terminal   tcp/               base
    base       base/              nothing of the project

Tests (*_test.cc) may also include the shared test helpers of tests/.
Prints each include that runs up or sideways and exits 1 when there is one.
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": {"base"},
    "tcp": {"tcp", "base"},
    "form": {"form", "base"},
    "store": {"store", "form", "base"},
    "document": {"document", "store", "form", "base"},
    "tools": {"document", "store", "form", "tcp", "base"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer of a file or include path (relative to the root), and the
    program folder for tools/."""
    parts = pathlib.PurePosixPath(path).parts
    if not parts:
        return None, None
    if parts[0] == "tools" and len(parts) > 2:
        return "tools", parts[1]
    return parts[0], None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".cc", ".h", ".in") or "build" in source.relative_to(root).parts[:1]:
            continue
        relative = source.relative_to(root).as_posix()
        layer, program = layer_of(relative)
        if layer not in ALLOWED:
            continue  # tests/, fuzz/, bench/ may include what they test
        is_test = source.name.endswith("_test.cc")
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            target_layer, target_program = layer_of(target)
            if target_layer == "tests" and is_test:
                continue
            if target_layer == "tools":
                ok = layer == "tools" and target_program == program
            else:
                ok = target_layer in ALLOWED[layer]
            if not ok:
                faults.append(f"{relative}:{number}: {layer}{'/' + program if program else ''} includes {target}")
    for f in faults:
        print(f)
    print(f"check_layers: {len(faults)} include(s) against the layers" if faults else "check_layers: every include follows the layers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
