"""The Debian package made from this build tree: its contents, its control data, its desktop
data checked against the program's own identity and icon, its copyright file and changelog,
lintian's verdict, and the installed program answering its page under Xvfb."""

import configparser
import glob
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import desktop  # noqa: E402

ICON_ID = "com.quillmoor.app"
ICON_SIZES = (32, 128, 256)
PROGRAM = "usr/bin/tarnwick"
DESKTOP_ENTRY = f"usr/share/applications/{ICON_ID}.desktop"
METAINFO = f"usr/share/metainfo/{ICON_ID}.metainfo.xml"
ICONS = {size: f"usr/share/icons/hicolor/{size}x{size}/apps/{ICON_ID}.png" for size in ICON_SIZES}
COPYRIGHT = "usr/share/doc/tarnwick/copyright"
CHANGELOG = "usr/share/doc/tarnwick/changelog.gz"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STYLESHEET = os.path.join(SOURCE, "ui", "src", "styles", "app.css")
# The font packages that hold the faces the page names for the scripts of its languages.
FONT_PACKAGES = {"fonts-noto-core", "fonts-noto-cjk"}


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=240, check=True,
                          **kwargs).stdout


def program_identity():
    tool = os.environ["TARNWICK_PROGRAM_IDENTITY"]
    name, identifier, version, description, author = run(tool, "identity").splitlines()
    raw = subprocess.run([tool, "icon"], capture_output=True, timeout=60, check=True).stdout
    header, pixels = raw.split(b"\n", 1)
    width, height = map(int, header.split())
    return {"name": name, "id": identifier, "version": version, "description": description,
            "author": author, "icon": (width, height, pixels)}


def decode_png(path):
    """(width, height, straight RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != int.from_bytes(data[pos + 8 + length:pos + 12 + length],
                                                     "big"):
            raise ValueError(f"{path}: bad CRC in {kind!r}")
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    if tuple(header[8:13]) != (8, 6, 0, 0, 0):
        raise ValueError(f"{path}: not 8-bit RGBA without interlace: {tuple(header[8:13])}")
    raw, stride, bpp = zlib.decompress(idat), width * 4, 4
    out, previous = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, up_left = previous[i], previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: unknown filter {kind}")
        out += line
        previous = line
    return width, height, bytes(out)


def assert_english(case, text, what):
    """The untranslated texts, which every desktop without a translation for its language shows,
    are English: plain ASCII, words and punctuation."""
    case.assertRegex(text, r"\A[A-Z][ -~\n]*\Z", what)


def deb822(text):
    """The paragraphs of a Debian control-style file, each a dict of field to value (continuation
    lines joined with newlines)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[key] += "\n" + line[1:]
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def bundled_packages():
    """(folder relative to the source, package.json) of each npm package built into the page: the
    page's dependencies and theirs, not the build tools."""
    with open(os.path.join(SOURCE, "ui", "package.json"), encoding="utf-8") as f:
        wanted = [(name, "ui") for name in json.load(f)["dependencies"]]
    found = {}
    while wanted:
        name, parent = wanted.pop()
        # npm puts a package beside the others unless two versions are needed.
        for folder in (f"{parent}/node_modules/{name}", f"ui/node_modules/{name}"):
            if os.path.isfile(os.path.join(SOURCE, folder, "package.json")):
                break
        else:
            raise AssertionError(f"{name} is not installed: run scripts/setup")
        if folder in found:
            continue
        with open(os.path.join(SOURCE, folder, "package.json"), encoding="utf-8") as f:
            found[folder] = json.load(f)
        wanted += [(dep, folder) for dep in found[folder].get("dependencies", {})]
    return found


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarnwick-package-")
        out = os.path.join(cls.work, "out")
        try:
            run(os.environ["TARNWICK_CPACK"], "--config", os.environ["TARNWICK_CPACK_CONFIG"],
                "-B", out)
            cls.debs = [os.path.basename(p) for p in glob.glob(os.path.join(out, "*.deb"))]
            cls.deb = os.path.join(out, "tarnwick_0.1.0_amd64.deb")
            cls.root = os.path.join(cls.work, "root")
            run("dpkg-deb", "-x", cls.deb, cls.root)
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        cls.identity = program_identity()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def installed(self, path):
        return os.path.join(self.root, path)

    def test_holds_the_program_and_its_desktop_data_only(self):
        self.assertEqual(self.debs, ["tarnwick_0.1.0_amd64.deb"])
        files = {}
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            mode, _, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        expected = {PROGRAM, DESKTOP_ENTRY, METAINFO, COPYRIGHT, CHANGELOG, *ICONS.values()}
        self.assertEqual(set(files), expected)
        self.assertEqual(files[PROGRAM], "-rwxr-xr-x")
        for path in expected - {PROGRAM}:
            self.assertEqual(files[path], "-rw-r--r--", path)
        # Stripped: the build's debug information stays out of the package.
        self.assertNotIn("with debug_info", run("file", self.installed(PROGRAM)))

    def control(self):
        control = {}
        for line in run("dpkg-deb", "-f", self.deb).splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(": ")
                control[key] = value
        return control

    def test_control_data(self):
        control = self.control()
        self.assertEqual((control["Package"], control["Version"], control["Architecture"]),
                         ("tarnwick", self.identity["version"], "amd64"))
        # A contact a package manager can show and a mail program can use.
        self.assertRegex(control["Maintainer"],
                         rf"\A{re.escape(self.identity['author'])} <[^@<>\s]+@[^@<>\s]+\.[a-z]+>\Z")
        description = run("dpkg-deb", "-f", self.deb, "Description")
        assert_english(self, description, "Description")
        self.assertLessEqual(max(map(len, description.splitlines())), 80)
        # Computed from the libraries the program links, not written by hand.
        depends = [d.split()[0] for d in control["Depends"].split(", ")]
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0"):
            self.assertIn(library, depends)
        # Only the control file and the checksums: no maintainer scripts.
        archive = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True,
                                 timeout=60, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as members:
            names = sorted(m.name for m in members if m.isfile())
        self.assertEqual(names, ["./control", "./md5sums"])

    def test_recommends_the_fonts_of_the_faces_the_page_names(self):
        recommends = {r.strip() for r in self.control().get("Recommends", "").split(",")}
        self.assertEqual(recommends, FONT_PACKAGES)
        # Recommends, not Depends: the program runs without them.
        depends = {d.split()[0] for d in self.control()["Depends"].split(", ")}
        self.assertFalse(depends & FONT_PACKAGES)

        # Each face the stylesheet names that Debian provides (the others are other systems'
        # own) comes from a recommended package, installed here by scripts/setup.
        with open(STYLESHEET, encoding="utf-8") as f:
            faces = sorted(set(re.findall(r"'(Noto [^']+)'", f.read())))
        self.assertIn("Noto Sans CJK JP", faces)
        for face in faces:
            with self.subTest(face=face):
                files = run("fc-list", "--format", "%{file}\n", face).split()
                self.assertTrue(files, f"no font file has the face {face!r}: run scripts/setup")
                owners = {line.split(":", 1)[0] for line in run("dpkg", "-S", *files).splitlines()}
                self.assertLessEqual(owners, FONT_PACKAGES, face)

    def test_desktop_entry_and_metainfo_carry_the_identity_and_validate(self):
        # The program's own description is the Chinese translation of an English text.
        entry = desktop_entry(self.installed(DESKTOP_ENTRY))
        comment = entry.pop("Comment")
        assert_english(self, comment, "Comment")
        self.assertEqual(entry, {
            "Type": "Application", "Name": self.identity["name"],
            "Comment[zh_CN]": self.identity["description"], "Exec": "tarnwick",
            "Icon": self.identity["id"], "Terminal": "false",
            "Categories": "Development;Debugger;", "StartupWMClass": self.identity["name"]})
        component = ElementTree.parse(self.installed(METAINFO)).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(
            [component.findtext(tag) for tag in ("id", "name", "developer_name")],
            [self.identity[key] for key in ("id", "name", "author")])
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        summaries = {e.get(lang): e.text for e in component.findall("summary")}
        self.assertEqual(summaries, {None: comment, "zh-CN": self.identity["description"]})
        paragraphs = {e.get(lang): " ".join(e.text.split())
                      for e in component.findall("description/p")}
        self.assertEqual(set(paragraphs), {None, "zh-CN"})
        assert_english(self, paragraphs[None], "description")
        self.assertRegex(paragraphs["zh-CN"], r"[\u4e00-\u9fff]")
        self.assertEqual(component.find("releases/release").get("version"),
                         self.identity["version"])
        self.assertEqual(component.findtext("launchable"), f"{self.identity['id']}.desktop")
        # The software centre files the program where the menu does.
        self.assertEqual([c.text for c in component.findall("categories/category")],
                         ["Development", "Debugger"])

        # Not even a hint: one that names two main categories puts the program in the menu twice.
        report = subprocess.run(["desktop-file-validate", self.installed(DESKTOP_ENTRY)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
        self.assertNotRegex(report.stdout + report.stderr, r"(error|warning|hint):")
        report = subprocess.run(["appstreamcli", "validate", "--no-net", "--strict",
                                 self.installed(METAINFO)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)

    def test_lintian_reports_no_error(self):
        report = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True,
                                text=True, timeout=240)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
        self.assertNotRegex(report.stdout, r"(?m)^E:")

    def test_copyright_names_what_the_program_carries(self):
        with open(self.installed(COPYRIGHT), encoding="utf-8") as f:
            header, *paragraphs = deb822(f.read())
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], self.identity["name"])
        self.assertEqual(header["Upstream-Contact"], self.control()["Maintainer"])

        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual(files[0]["Files"], "*")
        self.assertIn(self.identity["author"], files[0]["Copyright"])
        # Each licence named has its text, in the paragraph or in one of its own.
        texts = {p["License"].split("\n")[0] for p in paragraphs
                 if "Files" not in p or "\n" in p["License"]}
        for paragraph in files:
            self.assertIn(paragraph["License"].split("\n")[0], texts, paragraph["Files"])

        # Every npm package built into the page has its notice, under the licence it declares.
        licences = {}
        for paragraph in files:
            for pattern in paragraph["Files"].split():
                licences[pattern] = paragraph["License"].split("\n")[0]
        for folder, package in bundled_packages().items():
            with self.subTest(package=package["name"]):
                self.assertEqual(licences.get(f"{folder}/*"),
                                 {"MIT": "Expat"}.get(package["license"], package["license"]))

    def test_changelog_is_compressed_for_debian_and_names_this_release(self):
        with open(self.installed(CHANGELOG), "rb") as f:
            data = f.read()
        # -9n: no file name (flag bit 3) and no time stamp, so the same text gives the same
        # package; the extra flags say the most compression.
        flags, mtime, extra = data[3], int.from_bytes(data[4:8], "little"), data[8]
        self.assertEqual((flags & 0x08, mtime, extra), (0, 0, 2))
        top = gzip.decompress(data).decode("utf-8").split("\n\n -- ", 1)
        self.assertRegex(top[0], rf"\Atarnwick \({re.escape(self.identity['version'])}\) ")
        signature = top[1].splitlines()[0]
        maintainer, _, date = signature.partition("  ")
        self.assertEqual(maintainer, self.control()["Maintainer"])
        release = ElementTree.parse(self.installed(METAINFO)).getroot().find("releases/release")
        self.assertEqual(run("date", "-u", "-d", date, "+%F").strip(), release.get("date"))

    def test_icons_are_the_window_icon_at_each_size(self):
        width, height, window_icon = self.identity["icon"]
        self.assertEqual((width, height), (32, 32))
        for size in ICON_SIZES:
            with self.subTest(size=size):
                got_w, got_h, pixels = decode_png(self.installed(ICONS[size]))
                self.assertEqual((got_w, got_h), (size, size))
                if size == 32:
                    self.assertEqual(pixels, window_icon)
                    continue
                # Away from the rounded edges (a window-icon pixel whose neighbours are all the
                # same), every pixel of the scaled block is that window-icon pixel.
                scale = size // 32

                def at(image, stride, x, y):
                    return image[(y * stride + x) * 4:(y * stride + x) * 4 + 4]

                for y in range(1, 31):
                    for x in range(1, 31):
                        colour = at(window_icon, 32, x, y)
                        if any(at(window_icon, 32, x + dx, y + dy) != colour
                               for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
                            continue
                        block = {at(pixels, size, x * scale + i, y * scale + j)
                                 for i in range(scale) for j in range(scale)}
                        self.assertEqual(block, {colour}, (x, y))

    def test_installed_program_answers_its_page(self):
        desktop.BINARY = self.installed(PROGRAM)
        desk = desktop.Desktop()
        try:
            status = desk.call("""
                window.__TARNWICK__.invoke('mqtt_broker_status', {}).then(done, e => done(String(e)));""")
            self.assertEqual(status, {"running": False, "port": 0, "addresses": []})
            # The window is the one the desktop entry announces, so a menu can tell them together.
            wm_class = desk.x11("xprop", "-id", desk.top_window(), "WM_CLASS")
            entry = desktop_entry(self.installed(DESKTOP_ENTRY))
            self.assertIn(f'"{entry["StartupWMClass"]}"', wm_class)
        except BaseException:
            desk.screenshot("package-installed-program.png")
            raise
        finally:
            desk.stop()


if __name__ == "__main__":
    unittest.main()
