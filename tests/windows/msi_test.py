#!/usr/bin/env python3
"""The loader's Windows Installer package (packaging/windows) under Wine, end to end: silent
install, the shortcut read back and the loader started from it, upgrade in place, downgrade
refused, a rebuild of the same release replacing the installed one, silent uninstall; the plant's
data folder and log stay as they were throughout.

    msi_test.py --make-msi packaging/windows/make-msi --loader loader.exe
                --loader-check loader-check.exe --refprog refprog.exe --root KRO_ROOT --work DIR

The Wine prefix is the test's own (DIR/prefix, made anew), without drive Z:, so that neither the
package nor the loader reaches the host's folders: the loader's root (KRO_ROOT, a host path in a
test build) then lies on C: of the prefix as well. Prints each step and exits 1 at the first
failed check.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import time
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

    def installed(self) -> list:
        """The installed-products list: (DisplayName, DisplayVersion) of each entry named loader."""
        out = self.run("reg", "query", uninstall_key, "/s").stdout.decode("utf-8", "replace")
        entries, entry = [], None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                entry = {}
                entries.append(entry)
            elif entry is not None and "REG_" in line:
                name, _, value = (p.strip() for p in line.strip().partition("    REG_"))
                entry[name] = value.partition("    ")[2].strip()
        return [(e["DisplayName"], e.get("DisplayVersion")) for e in entries
                if e.get("DisplayName") == "loader"]


def msi_property(msi: Path, wanted: str) -> str:
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], check=True,
                           stdout=subprocess.PIPE, text=True).stdout
    for line in table.splitlines():
        name, _, value = line.partition("\t")
        if name == wanted:
            return value.strip()
    raise Failed(f"{msi}: no {wanted}")


def msi_version(msi: Path) -> str:
    return msi_property(msi, "ProductVersion")


def step(text):
    print(f"-- {text}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    for name in ("--make-msi", "--loader", "--loader-check", "--refprog", "--root", "--work"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()

    work = Path(args.work)
    if work.exists():
        shutil.rmtree(work)
    bin_dir = work / "bin"
    bin_dir.mkdir(parents=True)
    shutil.copy(args.loader, bin_dir / "loader.exe")
    shutil.copy(args.loader_check, bin_dir / "loader-check.exe")
    programs = ("loader.exe", "loader-check.exe")

    # This build's package, the next release, and a later build of that release.
    step("packages")
    packages = work / "packages"
    first = packages / "first.msi"
    subprocess.run([args.make_msi, str(bin_dir), str(first)], check=True)
    version = msi_version(first)
    major, minor = version.split(".")[:2]
    next_release, rebuild = packages / "next.msi", packages / "rebuild.msi"
    subprocess.run([args.make_msi, str(bin_dir), str(next_release), f"{major}.{int(minor) + 1}.0.1"], check=True)
    subprocess.run([args.make_msi, str(bin_dir), str(rebuild), f"{major}.{int(minor) + 1}.0.2"], check=True)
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
        control = msi_property(first, "MSIRESTARTMANAGERCONTROL")
        check(control == "Disable", f"MSIRESTARTMANAGERCONTROL is {control}")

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

        step(f"silent install of {version}")
        before = plant_files()
        status = prefix.msiexec("/i", r"C:\packages\first.msi")
        check(status == 0, f"msiexec /i: exit status {status}")
        expect_installed(version)
        check(plant_files() == before, "the install changed the data folder")

        step("the shortcut")
        link = shell_link.read(prefix.unix(startup_lnk))
        print(link, flush=True)
        check(link.target == install_dir + "\\loader.exe", f"target {link.target}")
        check(link.arguments == "", f"arguments {link.arguments!r}")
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
        step(f"upgrade in place to {next_version}")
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

        step("silent uninstall")
        status = prefix.msiexec("/x", r"C:\packages\rebuild.msi")
        check(status == 0, f"msiexec /x: exit status {status}")
        for name in programs:
            check(not prefix.unix(install_dir + "\\" + name).exists(), f"{name} left behind")
        check(not prefix.unix(startup_lnk).exists(), "the shortcut left behind")
        check(prefix.installed() == [], f"installed products: {prefix.installed()}")
        check(plant_files() == before, "the uninstall changed the data folder or the log")
        check(log.is_file() and (data / "load.list").is_file(), "the data folder or the log is gone")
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
