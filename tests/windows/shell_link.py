"""Reads a Windows shortcut (.lnk, the Shell Link binary format): the target path, the arguments
and the working folder, which is what a shortcut in the Startup folder starts at log-on.

    read("loader.lnk") => ShellLink(target="C:\\kro7\\loader\\loader.exe", arguments="",
                                    working_dir="C:\\kro7\\loader\\")

The target comes from the link-info block (local base path and common path suffix), not from the
item-ID list, whose shell items this reader does not interpret. Raises ValueError on a file that
is not a shell link or is cut short; reads at most max_size bytes.
"""
import struct
from typing import NamedTuple

max_size = 64 * 1024
header_size = 0x4C
link_clsid = bytes.fromhex("0114020000000000c000000000000046")

# LinkFlags
has_target_id_list = 0x01
has_link_info = 0x02
has_name = 0x04
has_relative_path = 0x08
has_working_dir = 0x10
has_arguments = 0x20
has_icon_location = 0x40
is_unicode = 0x80

# LinkInfoFlags
volume_id_and_local_base_path = 0x01
# A link-info header this long carries the Unicode offsets as well.
link_info_unicode_header_size = 0x24


class ShellLink(NamedTuple):
    target: str
    arguments: str
    working_dir: str


def _u16(data: bytes, pos: int) -> int:
    if pos + 2 > len(data):
        raise ValueError("shell link cut short")
    return struct.unpack_from("<H", data, pos)[0]


def _u32(data: bytes, pos: int) -> int:
    if pos + 4 > len(data):
        raise ValueError("shell link cut short")
    return struct.unpack_from("<I", data, pos)[0]


def _c_string(data: bytes, pos: int, wide: bool) -> str:
    step = 2 if wide else 1
    end = pos
    while end + step <= len(data) and data[end:end + step] != b"\0" * step:
        end += step
    if end + step > len(data):
        raise ValueError("unterminated string in shell link")
    # The narrow strings are in the system's code page; the paths here are ASCII.
    return data[pos:end].decode("utf-16-le" if wide else "cp1250")


def _target(data: bytes, pos: int) -> str:
    header = _u32(data, pos + 4)
    flags = _u32(data, pos + 8)
    if not flags & volume_id_and_local_base_path:
        return ""
    if header >= link_info_unicode_header_size and _u32(data, pos + 28):
        return _c_string(data, pos + _u32(data, pos + 28), True) + \
            _c_string(data, pos + _u32(data, pos + 32), True)
    return _c_string(data, pos + _u32(data, pos + 16), False) + \
        _c_string(data, pos + _u32(data, pos + 24), False)


def parse(data: bytes) -> ShellLink:
    if len(data) < header_size or _u32(data, 0) != header_size or data[4:20] != link_clsid:
        raise ValueError("not a shell link")
    flags = _u32(data, 20)
    pos = header_size
    if flags & has_target_id_list:
        pos += 2 + _u16(data, pos)
    target = ""
    if flags & has_link_info:
        target = _target(data, pos)
        pos += _u32(data, pos)
    # The string data follow in this order, each present when its flag is set: a count of
    # characters, then the characters (UTF-16 when the link is Unicode), not terminated. Wine's
    # writer counts a terminating NUL as well, which Windows' reader drops: so does this one.
    wide = bool(flags & is_unicode)
    strings = {}
    for flag in (has_name, has_relative_path, has_working_dir, has_arguments, has_icon_location):
        if not flags & flag:
            continue
        count = _u16(data, pos)
        size = count * (2 if wide else 1)
        if pos + 2 + size > len(data):
            raise ValueError("shell link cut short")
        raw = data[pos + 2:pos + 2 + size]
        text = raw.decode("utf-16-le") if wide else raw.decode("cp1250")
        strings[flag] = text.removesuffix("\0")
        pos += 2 + size
    return ShellLink(target, strings.get(has_arguments, ""), strings.get(has_working_dir, ""))


def read(path) -> ShellLink:
    with open(path, "rb") as f:
        data = f.read(max_size + 1)
    if len(data) > max_size:
        raise ValueError(f"{path}: more than {max_size} bytes")
    return parse(data)
