"""The pkginfo, mail, shutdown, wall, swver and mount stand-ins as installed
under a root, and the library calls that use them."""
import json
import os
import shutil
import subprocess

import vnltest


def mail_log(root):
    path = root.p("/var/spool/varnel/mail.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def test_pkginfo_answers_from_the_installed_list():
    with vnltest.Root() as root:
        pkginfo = root.p("/usr/bin/pkginfo")
        r = root.run([pkginfo, "-l", "vokfdtn"])
        assert r.returncode == 0, r
        assert "   PKGINST:  vokfdtn\n" in r.stdout and "   VERSION:  7.80\n" in r.stdout, r.stdout
        r = root.run([pkginfo, "-x", "voksvr"])
        lines = r.stdout.split("\n")
        assert lines[0].split(None, 1) == ["voksvr", "ZORV Lumeris Server Agent"], r.stdout
        assert lines[1].strip() == "(i386) 7.80", r.stdout
        r = root.run([pkginfo, "nosuch"])
        assert r.returncode == 1 and 'information for "nosuch" was not found' in r.stderr, r
        assert "vokstor" in root.run([pkginfo]).stdout


def test_check_package_version_through_pkginfo():
    with vnltest.Root() as root:
        tool = root.tool("vnl_libtool")
        cases = [("vokfdtn", "7", "74", "1", "1\n", ""),
                 ("voknic", "7", "80", "1", "1\n", ""),
                 ("voknic", "7", "9", "1", "0\n",
                  'Incompatible package found: "voknic" version 7.80. Expecting version 7.9.\n'),
                 ("nosuch", "7", "74", "1", "0\n", 'Required package "nosuch" not found. Exiting ...\n'),
                 ("nosuch", "7", "74", "0", "1\n", "")]
        for pkg, major, minor, req, out, err in cases:
            r = root.run([tool, "check-version", pkg, major, minor, req])
            assert r.stdout == out, (pkg, r)
            assert (err in r.stderr) if err else r.stderr == "", (pkg, r.stderr)


def test_mail_commands_record_argv_and_standard_input():
    with vnltest.Root() as root:
        os.makedirs(root.p("/tmp"), exist_ok=True)
        r = root.run([root.p("/bin/mail"), "-s", "two words", "root"], input="line 1\nline 2\n")
        assert r.returncode == 0, r
        text = "Derodaruvo Zezaro Trap-ID=6021\n\n'; rm -rf / ; $(id)\n"
        r = root.run([root.tool("vnl_libtool"), "send-mail",
                      "/bin/mailx -s 'ZORV Management Agents Trap Alert' root", text])
        assert r.returncode == 0, r
        log = mail_log(root)
        assert log == [
            {"program": "mail", "argv": ["-s", "two words", "root"], "stdin": "line 1\nline 2\n"},
            {"program": "mailx", "argv": ["-s", "ZORV Management Agents Trap Alert", "root"], "stdin": text},
        ], log
        leftovers = [n for n in os.listdir(root.p("/tmp")) if n.startswith("vnlmail.")]
        assert leftovers == [], leftovers


def test_shutdown_and_wall_record_their_runs():
    with vnltest.Root() as root:
        runs = [("/etc/shutdown", ["-i6", "-y", "-g1"], ""), ("/sbin/shutdown", ["-y"], ""),
                ("/usr/sbin/wall", [], "going down\n")]
        for command, args, stdin in runs:
            r = root.run([root.p(command)] + args, input=stdin)
            assert r.returncode == 0, r
        with open(root.p("/var/spool/varnel/commands.log")) as f:
            log = [json.loads(line) for line in f]
        assert [(x["command"], x["argv"], x["stdin"]) for x in log] == \
            [(root.p(c), a, i) for c, a, i in runs], log
        assert mail_log(root) == []


def test_swver_prints_the_server_packages_version():
    with vnltest.Root() as root:
        r = root.run([root.p("/opt/varnel/server/etc/swver")])
        assert r.returncode == 0 and "Server Agents:7.80\n" in r.stdout, r


def test_mount_lists_and_mounts_only_inside_the_root():
    with vnltest.Root() as root:
        mount, umount = root.p("/sbin/mount"), root.p("/sbin/umount")
        os.makedirs(root.p("/CFmnt"))
        refused = [
            ([mount, "-F", "dosfs", "/etc/shutdown", "/CFmnt"], "not a block device"),   # a file inside the root
            ([mount, "-F", "dosfs", "/../../dev/null", "/CFmnt"], "not a device file inside the root"),
            ([mount, "-F", "dosfs", "/dev/../../../dev/null", "/CFmnt"], "not a device file inside the root"),
            ([mount, "-F", "ext4", "/dev/null", "/CFmnt"], "usage"),
            ([umount, "/"], "not mounted inside the root"),
            ([umount, "/tmp/../.."], "not mounted inside the root"),
        ]
        for argv, want in refused:
            r = root.run(argv)
            assert r.returncode != 0 and want in r.stderr, (argv, r)
        r = root.run([mount, "-p"])
        assert r.returncode == 0, r
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise vnltest.Skipped("the mount table test needs root and unshare")
        # In a namespace of its own: a tmpfs inside the root with a blank in its
        # name is listed, escaped; what is mounted outside the root is not.
        point = root.p("/tmp/a b")
        os.makedirs(point)
        script = 'mount -t tmpfs vnltmp "$1" && "$2" -p && "$3" "$4" && "$2" -p'
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                            point, mount, umount, point], capture_output=True, text=True, env=root.env,
                           timeout=20)
        assert r.returncode == 0, r
        lines = r.stdout.splitlines()
        assert lines[0].split()[:5] == ["vnltmp", "-", root.p("/tmp/a\\040b"), "tmpfs", "-"], lines
        assert len(lines) == 1, lines


if __name__ == "__main__":
    vnltest.main([test_pkginfo_answers_from_the_installed_list, test_check_package_version_through_pkginfo,
                  test_mail_commands_record_argv_and_standard_input, test_shutdown_and_wall_record_their_runs,
                  test_swver_prints_the_server_packages_version, test_mount_lists_and_mounts_only_inside_the_root])
