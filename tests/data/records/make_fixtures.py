#!/usr/bin/env python3
"""Writes the record-stream fixtures of this folder. Run it here; the xz tool must be installed.
The files are committed; this script only documents how their bytes came to be."""
import subprocess

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

# JSON lines, one file per reading rule.
write("text_around.jsonl", b'2024-04-05 12:00:00 {"t": 1, "a": "x"} <- logged\n  {"t": 2}  \n')
write("skipped_lines.jsonl", b'\nno braces here\n}\n{ opened only\n} {\n   \n{"t": 3}\n')
write("bom.jsonl", b'\xef\xbb\xbf{"t": 1}\n{"t": 2}\n')
write("no_final_line_end.jsonl", b'{"t": 1}\n{"t": 2}')
write("line_ends.jsonl", b'{"t": 1}\n{"t": 2}\r\n{"t": 3}\r{"t": 4}\r\r\n{"t": 5}\r')
write("two_objects.jsonl", b'{"t": 1}\n{"t": 2} {"t": 3}\n{"t": 4}\n')
write("broken_object.jsonl", b'{"t": 1}\n{"t": 2,}\n{"t": 3}\n')
write("invalid_utf8_in_text.jsonl", b'{"t": 1}\n{"t": 2, "a": "\xc3\x28"}\n')
write("invalid_utf8_around.jsonl", b'{"t": 1}\n\xff {"t": 2}\n')
write("invalid_utf8_in_skipped_line.jsonl", b'{"t": 1}\nnote: caf\xe9\n{"t": 2}\n')
write("big_whole_number.jsonl", b'{"t": 1}\n{"t": 18446744073709551616}\n')
write("values.jsonl",
      b'{"i": 7, "neg": -3, "d": 2.5, "e": 1E3, "z": -0.0, "nz": -0, "nan": NaN, "inf": Infinity, '
      b'"ninf": -Infinity, "dup": 1, "x": null, "dup": 2, '
      b'"s": "\\u0159\\u010d\\u017e \\ud83d\\ude00 \xc5\x99 \\"q\\" \\\\ \\/", '
      b'"l": [1, [2, {}], []], "m": {"k": true, "k": false}}\n')

# xz and lzma-alone files of the same records, and one large enough for several decoded blocks.
records = b"".join(b'{"t": %d, "name": "mixer-%d", "vals": [%d, 2.5, null, true]}\n' % (i, i % 7, i)
                   for i in range(1, 4))
write("three.jsonl", records)
subprocess.run(["xz", "-kf", "three.jsonl"], check=True)
subprocess.run(["xz", "-kf", "--format=lzma", "three.jsonl"], check=True)
many = b"".join(b'{"t": %d, "name": "mixer-%d", "vals": [%d, 2.5, null, true]}\n' % (i, i % 7, i % 10)
                for i in range(20000))
write("many.jsonl", many)
subprocess.run(["xz", "-f", "many.jsonl"], check=True)

# MessagePack: three small records {"t": i, "name": "m"} and its xz form.
msgpack = b"".join(b"\x82\xa1t" + bytes([i]) + b"\xa4name\xa1m" for i in range(1, 4))
write("three.msgpack", msgpack)
subprocess.run(["xz", "-kf", "three.msgpack"], check=True)
