#!/usr/bin/env python3
"""The loader's Windows Installer package (packaging/windows) under Wine, end to end: its tables
read back (the programs' and folders' rights, the Add/Remove Programs entry, one build number in
the programs and the package), another INSTALLDIR refused, silent install with LOADER_ARGS, the
shortcut read back and the loader started from it, upgrade in place keeping LOADER_ARGS,
downgrade refused, a rebuild of the same release replacing the installed one, silent uninstall;
the default splash image installed where the plant has none, never over the plant's own, and
kept at uninstall; the plant's data folder and log stay as they were throughout.

    msi_test.py --make-msi packaging/windows/make-msi --loader loader.exe
                --loader-check loader-check.exe --refprog refprog.exe --root KRO_ROOT --work DIR
                --windres x86_64-w64-mingw32-windres --help-link URL --contact TEXT

The Wine prefix is the test's own (DIR/prefix, made anew), without drive Z:, so that neither the
package nor the loader reaches the host's folders: the loader's root (KRO_ROOT, a host path in a
test build) then lies on C: of the prefix as well. Prints each step and exits 1 at the first
failed check.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import shell_link  # noqa: E402

wine = "/usr/lib/wine/wine64"
# Each Wine command's own limit; a fresh prefix boots in about ten seconds.
boot_timeout = 120
command_timeout = 60
loader_timeout = 60
poll_period = 0.2
# msiexec's ERROR_INSTALL_FAILURE (1603), as a Unix exit status keeps it: its low byte.
install_failure_status = 1603 & 0xFF

startup_lnk = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\StartUp\loader.lnk"
install_dir = r"C:\kro7\loader"
uninstall_key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
settings_key = r"HKLM\Software\Morvane Automation\loader"
refused_message = (r"INSTALLDIR=C:\other\ is refused: the loader installs in \kro7\loader\ of a drive "
                   r"(C:\kro7\loader\), where its root is fixed in the build. Leave INSTALLDIR out.")
# The rights that make-msi gives the programs and the folders \kro7 and \kro7\loader (SDDL).
program_rights = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)"
folder_rights = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)(A;;FRFWFX;;;AU)(A;OICIIO;FRFWFXSD;;;AU)"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def wait_until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while not test():
        check(time.monotonic() < deadline, f"{what}: not within {timeout} s")
        time.sleep(poll_period)


def free_port() -> int:
    """A port free on every address a moment ago, bound on "::" port 0 as the loader binds its
    endpoint, then closed."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class Prefix:
    """A Wine prefix of its own, with its own wineserver; Windows paths map to its drive C:."""

    def __init__(self, path: Path):
        self.path = path
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        # winemenubuilder would copy each shortcut into the host's desktop menus; Mono and Gecko
        # would be offered for download at the first boot.
        self.env.update(WINEPREFIX=str(path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
        # The test build's loader serves on a port of the test's own (Wine's sockets are the
        # host's), not on 7782 beside other tests' loaders.
        self.env["KRO_CONTROL_PORT"] = str(free_port())
        # Wine's services outlive a command and inherit its output: a file, never a pipe that
        # the caller would wait on.
        self.log = open(path.parent / "wine.log", "ab")

    def unix(self, windows_path: str) -> Path:
        check(windows_path[:3].upper() == "C:\\", f"{windows_path} is not on C:")
        return self.path / "drive_c" / windows_path[3:].replace("\\", "/")

    def run(self, *args, cwd=None, timeout=command_timeout) -> subprocess.CompletedProcess:
        return subprocess.run([wine, *args], env=self.env, cwd=cwd or self.path / "drive_c",
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
                              timeout=timeout)

    def start(self, *args, cwd) -> subprocess.Popen:
        return subprocess.Popen([wine, *args], env=self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=self.log, stderr=self.log)

    def boot(self):
        subprocess.run([wine, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=self.log, stderr=self.log, timeout=boot_timeout, check=True)
        (self.path / "dosdevices" / "z:").unlink()

    def end(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=self.log, stderr=self.log)

    def msiexec(self, *args) -> int:
        return self.run("msiexec", *args, "/qn").returncode

    def registry(self, key) -> list:
        """The values of each key under KEY (KEY's own first), as dictionaries."""
        out = self.run("reg", "query", key, "/s").stdout.decode("utf-8", "replace")
        entries, entry = [], None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                entry = {}
                entries.append(entry)
            elif entry is not None and "REG_" in line:
                name, _, value = (p.strip() for p in line.strip().partition("    REG_"))
                entry[name] = value.partition("    ")[2].strip()
        return entries

    def entries(self) -> list:
        """The installed-products entries named loader."""
        return [e for e in self.registry(uninstall_key) if e.get("DisplayName") == "loader"]

    def installed(self) -> list:
        """The installed-products list: (DisplayName, DisplayVersion) of each entry named loader."""
        return [(e["DisplayName"], e.get("DisplayVersion")) for e in self.entries()]


def table(msi: Path, name: str) -> list:
    """The rows of a table of the package, as msiinfo exports them (after the three header lines).
    msiinfo writes a table's binary streams into a folder named after the table, beside the
    package."""
    out = subprocess.run(["msiinfo", "export", str(msi), name], check=True, stdout=subprocess.PIPE,
                         text=True, cwd=msi.parent).stdout
    return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:]]


def properties(msi: Path) -> dict:
    return {row[0]: row[1] for row in table(msi, "Property")}


def msi_version(msi: Path) -> str:
    version = properties(msi).get("ProductVersion")
    check(version is not None, f"{msi}: no ProductVersion")
    return version


def resource_version(windres: str, exe: Path) -> str:
    """The product version of EXE's version resource, "12.3.0.N", from its numeric field."""
    rc = subprocess.run([windres, "-i", str(exe), "-O", "rc"], check=True, stdout=subprocess.PIPE,
                        text=True, errors="replace").stdout
    m = re.search(r"^ *PRODUCTVERSION (\d+), (\d+), (\d+), (\d+)$", rc, re.M)
    check(m is not None, f"{exe}: no version resource")
    return ".".join(m.groups())


def small_png(rgb) -> bytes:
    """A 4 x 4 PNG of one colour: a splash image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * 4 for _ in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def step(text):
    print(f"-- {text}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    for name in ("--make-msi", "--loader", "--loader-check", "--refprog", "--root", "--work",
                 "--windres", "--help-link", "--contact"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    make_msi = [args.make_msi, "--help-link", args.help_link, "--contact", args.contact]

    work = Path(args.work)
    if work.exists():
        shutil.rmtree(work)
    bin_dir = work / "bin"
    bin_dir.mkdir(parents=True)
    shutil.copy(args.loader, bin_dir / "loader.exe")
    shutil.copy(args.loader_check, bin_dir / "loader-check.exe")
    default_splash = small_png((0x99, 0x99, 0xFF))
    (bin_dir / "splash.png").write_bytes(default_splash)
    programs = ("loader.exe", "loader-check.exe")

    # This build's package, the next release, and a later build of that release.
    step("packages")
    packages = work / "packages"
    first = packages / "first.msi"
    subprocess.run([*make_msi, str(bin_dir), str(first)], check=True)
    version = msi_version(first)
    major, minor = version.split(".")[:2]
    next_release, rebuild = packages / "next.msi", packages / "rebuild.msi"
    subprocess.run([*make_msi, str(bin_dir), str(next_release), f"{major}.{int(minor) + 1}.0.1"], check=True)
    subprocess.run([*make_msi, str(bin_dir), str(rebuild), f"{major}.{int(minor) + 1}.0.2"], check=True)
    print(f"{first.name}: {version}, {first.stat().st_size} bytes", flush=True)

    # The Event Log's source, registered by the package alone: loader.exe's message table.
    step("the event source in the Registry table")
    registry = subprocess.run(["msiinfo", "export", str(first), "Registry"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout
    source_key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\loader"
    rows = {fields[3]: fields[4] for fields in (line.rstrip("\r").split("\t") for line in registry.splitlines())
            if len(fields) >= 5 and fields[1] == "2" and fields[2].rstrip("\\") == source_key}
    check(rows.get("EventMessageFile") == "[#LoaderExe]", f"no EventMessageFile naming loader.exe: {rows}")
    check(rows.get("TypesSupported") == "#7", f"no TypesSupported 7: {rows}")

    host_root = Path(args.root)
    host_root_existed = host_root.exists()
    prefix = Prefix(work / "prefix")
    try:
        # An upgrade while loader.exe runs must not have the Restart Manager close it: that stops
        # every program.
        step("the Restart Manager left out")
        control = properties(first).get("MSIRESTARTMANAGERCONTROL")
        check(control == "Disable", f"MSIRESTARTMANAGERCONTROL is {control}")

        step("the package's tables")
        for name in programs:
            built = resource_version(args.windres, bin_dir / name)
            check(built == version, f"{name} carries {built}, the package {version}")
        print(f"loader.exe, loader-check.exe and {first.name}: {version}", flush=True)
        rights = {tuple(row[1:4]) for row in table(first, "MsiLockPermissionsEx")}
        expected = {("LoaderExe", "File", program_rights), ("LoaderCheckExe", "File", program_rights),
                    ("INSTALLDIR", "CreateFolder", folder_rights), ("KRO7", "CreateFolder", folder_rights)}
        check(rights == expected, f"rights: {rights}")
        check({tuple(row) for row in table(first, "CreateFolder")} ==
              {("INSTALLDIR", "LoaderExe"), ("KRO7", "LoaderExe")}, "the folders are not created")
        props = properties(first)
        for name, value in (("ARPPRODUCTICON", "loader.ico"), ("ARPNOMODIFY", "1"),
                            ("ARPHELPLINK", args.help_link), ("ARPCONTACT", args.contact)):
            check(props.get(name) == value, f"property {name}: {props.get(name)!r}, not {value!r}")
        check("ARPNOREPAIR" not in props, "repair is switched off")
        check([row[0] for row in table(first, "Icon")] == ["loader.ico"], "no icon loader.ico")

        step("a prefix of its own, without drive Z:")
        prefix.boot()
        check(not (prefix.path / "dosdevices" / "z:").exists(), "drive Z: is still there")
        check(prefix.run("cmd", "/c", "dir", "C:\\").returncode == 0, "cmd cannot list drive C:")
        check(prefix.run("cmd", "/c", "dir", "Z:\\").returncode != 0, "drive Z: still answers")
        shutil.copytree(packages, prefix.unix("C:\\packages"))

        # The plant's files, there before the package: a data folder in the install folder, the
        # demo program where "../" points, and the log folder under the loader's root.
        root = "C:" + args.root.replace("/", "\\")
        data = prefix.unix(install_dir + "\\data")
        data.mkdir(parents=True)
        (data / "load.list").write_bytes(b"# the demo\r\nmixer.ini\r\n")
        (data / "mixer.ini").write_bytes(
            b"[General]\r\n"
            b"CommandLine=../demo/refprog.exe --status status.ini --quitfile quit\r\n"
            b"Directory=../demo/mixer\r\n"
            b"StatusFilePath=../demo/mixer/status.ini\r\n"
            b"QuitFile=quit\r\n"
            b"StartTimeout=10\r\n"
            b"StopTimeout=5\r\n")
        demo = prefix.unix(root + "\\demo")
        (demo / "mixer").mkdir(parents=True)
        shutil.copy(args.refprog, demo / "refprog.exe")
        log = prefix.unix(root + "\\log\\loader.log")

        def plant_files():
            files = sorted(p for p in data.rglob("*") if p.is_file())
            if log.exists():
                files.append(log)
            return {str(p): p.read_bytes() for p in files}

        def expect_installed(version):
            for name in programs:
                installed = prefix.unix(install_dir + "\\" + name)
                check(installed.is_file(), f"{name} not installed")
                check(installed.read_bytes() == (bin_dir / name).read_bytes(), f"{name} differs")
            check(prefix.unix(startup_lnk).is_file(), "no shortcut in the all-users Startup folder")
            products = prefix.installed()
            check(products == [("loader", version)], f"installed products: {products}")

        # Wine's msiexec writes no launch condition's message to its log (Windows does): the
        # message is read from the package, the refusal seen under Wine.
        step(r"INSTALLDIR=C:\other\ is refused")
        messages = [row[1] for row in table(first, "LaunchCondition")]
        check(any(m.replace("[INSTALLDIR]", "C:\\other\\") == refused_message for m in messages),
              f"no message {refused_message!r} among {messages}")
        for other in ("C:\\other\\", "C:\\plant\\loader\\", "C:\\kro7\\"):
            status = prefix.msiexec("/i", r"C:\packages\first.msi", f"INSTALLDIR={other}")
            check(status == install_failure_status, f"msiexec /i INSTALLDIR={other}: exit status {status}")
        check(prefix.installed() == [] and not prefix.unix(r"C:\other").exists(), "installed all the same")
        check(not prefix.unix(startup_lnk).exists(), "a shortcut all the same")

        step(f"silent install of {version} with LOADER_ARGS=-s")
        before = plant_files()
        status = prefix.msiexec("/i", r"C:\packages\first.msi", "LOADER_ARGS=-s")
        check(status == 0, f"msiexec /i: exit status {status}")
        expect_installed(version)
        check(plant_files() == before, "the install changed the data folder")
        splash = prefix.unix(install_dir + "\\splash.png")
        check(splash.is_file() and splash.read_bytes() == default_splash, "no default splash image")
        entry = prefix.entries()[0]
        check(entry.get("InstallLocation", "").rstrip("\\") == install_dir,
              f"InstallLocation {entry.get('InstallLocation')!r}")
        check(entry.get("NoModify") == "0x1", f"NoModify {entry.get('NoModify')!r}")
        check(entry.get("HelpLink") == args.help_link, f"HelpLink {entry.get('HelpLink')!r}")
        remembered = prefix.registry(settings_key)
        check(remembered and remembered[0].get("LoaderArgs") == "-s", f"{settings_key}: {remembered}")

        step("the shortcut")
        link = shell_link.read(prefix.unix(startup_lnk))
        print(link, flush=True)
        check(link.target == install_dir + "\\loader.exe", f"target {link.target}")
        check(link.arguments == "-s", f"arguments {link.arguments!r}")
        check(link.working_dir.rstrip("\\") == install_dir, f"working folder {link.working_dir}")

        step("loader.exe from the shortcut's working folder starts the demo")
        cwd = prefix.unix(link.working_dir.rstrip("\\"))
        loader = prefix.start(link.target, *link.arguments.split(), cwd=cwd)
        try:
            def logged(record):
                return log.exists() and record.encode() in log.read_bytes()
            wait_until(lambda: logged("INFO: all programs started, entering monitoring loop")
                       or loader.poll() is not None, loader_timeout, "the demo's start")
            check(loader.poll() is None, f"the loader ended with {loader.returncode}")
            status = prefix.run(link.target, "-u", cwd=cwd).returncode
            check(status == 0, f"loader.exe -u: exit status {status}")
            check(loader.wait(timeout=loader_timeout) == 0, f"the loader ended with {loader.returncode}")
        finally:
            if loader.poll() is None:
                loader.kill()
        check(logged("INFO: exit"), "the loader's log has no exit")
        status_file = demo / "mixer" / "status.ini"
        check(status_file.read_bytes().replace(b"\r", b"") == b"[General]\nStatus=4\n",
              f"mixer's status: {status_file.read_bytes()!r}")
        status_file.unlink()  # the plant's files are compared from here on: the log and data

        next_version, rebuild_version = msi_version(next_release), msi_version(rebuild)
        before = plant_files()
        step(f"upgrade in place to {next_version}, without LOADER_ARGS")
        status = prefix.msiexec("/i", r"C:\packages\next.msi")
        check(status == 0, f"msiexec /i: exit status {status}")
        expect_installed(next_version)
        check(shell_link.read(prefix.unix(startup_lnk)) == link, "the shortcut changed")

        step(f"{version} refuses to downgrade {next_version}")
        status = prefix.msiexec("/i", r"C:\packages\first.msi")
        check(status == install_failure_status, f"msiexec /i: exit status {status}")
        expect_installed(next_version)

        step(f"the rebuild {rebuild_version} replaces {next_version}")
        status = prefix.msiexec("/i", r"C:\packages\rebuild.msi")
        check(status == 0, f"msiexec /i: exit status {status}")
        expect_installed(rebuild_version)
        check(plant_files() == before, "an upgrade changed the data folder or the log")

        check(shell_link.read(prefix.unix(startup_lnk)) == link, "the shortcut changed")

        def uninstall(package):
            status = prefix.msiexec("/x", package)
            check(status == 0, f"msiexec /x: exit status {status}")
            for name in programs:
                check(not prefix.unix(install_dir + "\\" + name).exists(), f"{name} left behind")
            check(not prefix.unix(startup_lnk).exists(), "the shortcut left behind")
            check(prefix.installed() == [], f"installed products: {prefix.installed()}")
            check(plant_files() == before, "the uninstall changed the data folder or the log")
            check(log.is_file() and (data / "load.list").is_file(), "the data folder or the log is gone")

        step("silent uninstall keeps the splash image")
        uninstall(r"C:\packages\rebuild.msi")
        check(splash.read_bytes() == default_splash, "the splash image is gone")

        # The plant's own image, of each kind the loader looks for, is never replaced or joined.
        for plant_image in ("splash.png", "splash.jpg"):
            step(f"an install beside the plant's own {plant_image}")
            splash.unlink(missing_ok=True)
            own = prefix.unix(install_dir + "\\" + plant_image)
            own.write_bytes(small_png((0x10, 0x80, 0x10)))
            status = prefix.msiexec("/i", r"C:\packages\rebuild.msi")
            check(status == 0, f"msiexec /i: exit status {status}")
            expect_installed(rebuild_version)
            images = sorted(p.name for p in own.parent.glob("splash.*"))
            check(images == [plant_image], f"splash images: {images}")
            check(own.read_bytes() == small_png((0x10, 0x80, 0x10)), f"the plant's {plant_image} changed")
            uninstall(r"C:\packages\rebuild.msi")
            check(own.read_bytes() == small_png((0x10, 0x80, 0x10)), f"the plant's {plant_image} is gone")
            own.unlink()
        check(host_root_existed or not host_root.exists(), f"the host's {host_root} was made")
    except Failed as e:
        print(f"FAILED: {e} (Wine's output: {prefix.log.name}; the prefix is kept)", flush=True)
        return 1
    finally:
        prefix.end()
    shutil.rmtree(prefix.path)  # some hundred megabytes
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
