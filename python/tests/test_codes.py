"""The package's named codes and format sizes against the C definitions."""

from __future__ import annotations

import ast
import re

from conftest import PROJECT, header_codes

from varnelo import _codes, _format

PACKAGE = PROJECT / "python" / "varnelo"


def test_named_codes_are_the_headers() -> None:
    # Record checks, the writer's flags, sources and placements, the edits:
    # every one the header defines, under its name, and no other.
    for prefix in ("RECORD", "WRITE", "SOURCE", "PLACE", "EDIT"):
        header = header_codes(prefix + r"_\w+")
        ours = {name: value for name, value in vars(_codes).items() if name.startswith(prefix + "_")}
        assert header and ours == header, prefix


# The package's name for each constant of src/container/format.h.
FORMAT_NAMES = {
    "kBlockBytes": "BLOCK_BYTES",
    "kHeaderBytes": "HEADER_BYTES",
    "kHeaderItemCount": "HEADER_ITEM_COUNT",
    "kHeaderItemOffset": "HEADER_ITEM_OFFSET",
    "kRecordBytes": "RECORD_BYTES",
    "kRecordMainType": "RECORD_MAINTYPE",
    "kRecordSubType": "RECORD_SUBTYPE",
    "kRecordStoreLen": "RECORD_STORELEN",
    "kRecordFileLen": "RECORD_FILELEN",
    "kRecordOffset": "RECORD_OFFSET",
    "kMainTypeBytes": "MAINTYPE_BYTES",
    "kSubTypeBytes": "SUBTYPE_BYTES",
    "kItemCountLimit": "ITEM_COUNT_LIMIT",
    "kSignature": "SIGNATURE",
}


def c_value(expression: str) -> object:
    """A constant's value: a number, `uint64_t{1} << N`, or a string literal."""
    expression = re.sub(r"\buint64_t\{(\d+)\}", r"\1", expression.strip())
    return ast.literal_eval(expression).encode() if expression.startswith('"') else eval(expression, {})


def test_format_sizes_are_the_libraries() -> None:
    text = (PROJECT / "src" / "container" / "format.h").read_text()
    found = dict(re.findall(r"inline constexpr \w+ (k\w+)(?:\[\])? = ([^;]+);", text))
    for c_name, name in FORMAT_NAMES.items():
        assert c_name in found, c_name
        assert getattr(_format, name) == c_value(found[c_name]), name
    # the lookup rule's main type, wherever the library writes it
    sources = [p for p in (PROJECT / "src").rglob("*") if p.suffix in (".h", ".cpp")]
    spelled = {m for p in sources for m in re.findall(r'kMainTypeOnly\[\] = ("[^"]*")', p.read_text())}
    assert spelled and {c_value(s) for s in spelled} == {_format.MAINTYPE_ONLY}
    assert _format.DEFAULT_TABLE_OFFSET == _format.HEADER_BYTES


# The package's name for each of the format's constants in include/varnelo_archive.h.
PUBLIC_NAMES = {
    "BLOCK_SIZE": "BLOCK_BYTES",
    "HEADER_SIZE": "HEADER_BYTES",
    "SIGNATURE": "SIGNATURE",
    "HEADER_ITEMCOUNT_AT": "HEADER_ITEM_COUNT",
    "HEADER_ITEMOFFSET_AT": "HEADER_ITEM_OFFSET",
    "ITEM_RECORD_SIZE": "RECORD_BYTES",
    "ITEM_MAINTYPE_AT": "RECORD_MAINTYPE",
    "ITEM_SUBTYPE_AT": "RECORD_SUBTYPE",
    "ITEM_STORELEN_AT": "RECORD_STORELEN",
    "ITEM_FILELEN_AT": "RECORD_FILELEN",
    "ITEM_OFFSET_AT": "RECORD_OFFSET",
    "MAINTYPE_SIZE": "MAINTYPE_BYTES",
    "SUBTYPE_SIZE": "SUBTYPE_BYTES",
    "MAINTYPE_ALONE": "MAINTYPE_ONLY",
    "ITEM_COUNT_LIMIT": "ITEM_COUNT_LIMIT",
}


def test_format_sizes_are_the_public_headers() -> None:
    text = (PROJECT / "include" / "varnelo_archive.h").read_text()
    # the block of the format's constants: from the block size to the item count limit
    block = text[text.index("#define VARNELO_BLOCK_SIZE ") : text.index("#define VARNELO_WHOLE_BLOCKS")]
    found = dict(re.findall(r'^#define VARNELO_(\w+) +(\d+|"[^"]*")u?(?=\s)', block, re.M))
    assert set(found) == set(PUBLIC_NAMES) | {"SIGNATURE_SIZE"}
    for c_name, name in PUBLIC_NAMES.items():
        assert getattr(_format, name) == c_value(found[c_name]), name
    assert c_value(found["SIGNATURE_SIZE"]) == len(_format.SIGNATURE)


def test_only_the_two_modules_write_the_numbers() -> None:
    # No other module of the package compares a status with a number, or
    # writes the header's or a record's size in its code (its docstrings may).
    sizes = {_format.HEADER_BYTES, _format.RECORD_BYTES}
    for path in sorted(PACKAGE.glob("*.py")):
        if path.name in ("_codes.py", "_format.py"):
            continue
        tree = ast.parse(path.read_text())
        docstrings = {
            id(node.body[0].value)
            for node in ast.walk(tree)
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef)) and isinstance(node.body[0], ast.Expr)
        }
        for node in ast.walk(tree):
            where = "%s:%d" % (path.name, getattr(node, "lineno", 0))
            if isinstance(node, ast.Compare):
                sides = [node.left, *node.comparators]
                if any(isinstance(side, ast.Name) and side.id == "status" for side in sides):
                    assert not any(isinstance(side, ast.Constant) for side in sides), where + " compares a status"
            if isinstance(node, ast.Constant) and type(node.value) is int and id(node) not in docstrings:
                assert node.value not in sizes, where + " writes %d" % node.value
