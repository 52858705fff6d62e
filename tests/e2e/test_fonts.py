"""Every letter of every language's texts shows as a real glyph in the page, never as the box of
a missing one; and Han characters take the forms of the page's Chinese, Japanese or Korean.

A letter counts as missing when the canvas draws it, in the page's own font stack, exactly as it
draws a code point that no font has (a box, or nothing at all: the engine leaves such a letter
out when no font offers a box), or when it leaves no ink. The same check, run with a font
configuration that sees DejaVu only, has to find the missing letters there: so it is known to
tell the two apart on this machine.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import unicodedata

import desktop
import page
import test_i18n

HERE = os.path.dirname(os.path.abspath(__file__))
I18N = os.path.join(HERE, "..", "..", "ui", "src", "i18n")

# Private use, plane 16: no font on a desktop covers it.
NO_GLYPH = "\U0010FFFD"

# Han characters whose forms differ between the four regional faces.
REGIONAL_SAMPLE = "直骨令化次角"
REGIONAL_FACES = {"SC": "Noto Sans CJK SC", "TC": "Noto Sans CJK TC",
                  "JP": "Noto Sans CJK JP", "KR": "Noto Sans CJK KR"}
REGIONAL = {"zh": "SC", "zh-TW": "TC", "ja": "JP", "ko": "KR"}

# Languages with letters that DejaVu lacks: Han, kana, Hangul, Devanagari, Bengali, Tamil, Telugu,
# Thai, and a few of Urdu's. English stands for those whose letters it has.
NEEDS_MORE_THAN_DEJAVU = ("zh", "zh-TW", "ja", "ko", "hi", "bn", "ur", "ta", "te", "th")

# How each character draws in the page's stacks: the stack of ordinary text, and that of the
# traffic rows (an element of theirs, put in only to read its style). Also how a text draws in
# given faces. A drawing is its advance and a hash of the pixels the canvas painted.
DRAW = """
const [chars, text, faces, noGlyph] = arguments;
const canvas = document.createElement('canvas');
canvas.width = 256;
canvas.height = 80;
const ctx = canvas.getContext('2d', { willReadFrequently: true });
function familyOf(className) {
  const probe = document.createElement('div');
  probe.className = className;
  document.body.append(probe);
  const family = getComputedStyle(probe).fontFamily;
  probe.remove();
  return family;
}
function drawing(what, family) {
  // A font the canvas cannot read leaves the one before in place: start from a known one.
  const font = `32px ${family}`;
  ctx.font = '10px sans-serif';
  ctx.font = font;
  if (ctx.font === '10px sans-serif') throw new Error(`the canvas refused the font ${font}`);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.fillText(what, 16, 52);
  const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
  let hash = 0x811c9dc5;
  for (let i = 3; i < data.length; i += 4) hash = Math.imul(hash ^ data[i], 0x01000193) >>> 0;
  return [ctx.measureText(what).width.toFixed(3), hash.toString(16)];
}
document.fonts.ready.then(() => {
  const stacks = { page: familyOf(''), rows: familyOf('rows') };
  const out = { stacks, chars: {}, noGlyph: {}, blank: {}, text: {}, faces: {} };
  for (const [name, family] of Object.entries(stacks)) {
    out.noGlyph[name] = drawing(noGlyph, family);
    out.blank[name] = drawing('', family);
    out.chars[name] = chars.map((c) => drawing(c, family));
    out.text[name] = text ? drawing(text, family) : null;
  }
  for (const [name, face] of Object.entries(faces)) out.faces[name] = drawing(text, `'${face}'`);
  done(out);
}, (error) => done({ error: String(error) }));
"""


def languages():
    """(code, label, tag) of the page's languages, as its language table lists them."""
    with open(os.path.join(I18N, "languages.ts"), encoding="utf-8") as f:
        found = re.findall(r"\{ code: '([^']+)', label: '([^']+)', tag: '([^']+)'", f.read())
    if len(found) != 40:
        raise AssertionError(f"expected the 40 languages in languages.ts, read {len(found)}")
    return found


def letters(code, label):
    """The distinct characters that a language's page shows: its catalog's texts and its name.
    Spaces and invisible format characters (a joiner, a direction mark) draw nothing."""
    with open(os.path.join(I18N, "catalogs", f"{code}.json"), encoding="utf-8") as f:
        texts = "".join(json.load(f).values()) + label
    return sorted({c for c in texts if unicodedata.category(c)[0] not in "ZC"})


def dejavu_only(folder):
    """A font configuration that sees DejaVu's fonts and nothing else."""
    files = subprocess.run(["fc-list", "DejaVu Sans", "file"], capture_output=True, text=True,
                           timeout=60, check=True).stdout.split()
    dirs = sorted({os.path.dirname(f.rstrip(":")) for f in files})
    if not dirs:
        raise AssertionError("no DejaVu fonts on this machine")
    path = os.path.join(folder, "fonts.conf")
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                "<fontconfig>\n" + "".join(f"  <dir>{d}</dir>\n" for d in dirs)
                + '  <cachedir prefix="xdg">fontconfig</cachedir>\n</fontconfig>\n')
    return path


class Window:
    def __init__(self, root, variables):
        launch = test_i18n.launcher(root, {"LANG": "C.UTF-8", **variables})
        self.desk = desktop.Desktop(launch=launch, root=root)
        self.driver = self.desk.driver
        # Drawing each letter of a language takes a moment; on a loaded machine many more.
        self.driver.set_script_timeout(120)

    def speak(self, code, tag):
        page.Page(self.desk).settled()
        self.driver.execute_script(
            "localStorage.setItem('quillmoor.ui', JSON.stringify({lang: arguments[0]}))", code)
        self.driver.refresh()
        # The page sets its language once it has read the preference; until then the document
        # carries the language it was served with.
        desktop.wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!document.querySelector('.empty-logo')"
            " && document.documentElement.lang === arguments[0]", tag), 60,
            f"the page to load again in {code} (lang={tag})")

    def draw(self, chars, text="", faces=None):
        out = self.desk.call(DRAW, chars, text, faces or {}, NO_GLYPH)
        if "error" in out:
            raise AssertionError(out["error"])
        return out

    def boxes(self, chars):
        """Per stack, the characters that draw as the missing glyph does, or leave no ink."""
        out = self.draw(chars)
        return {stack: [c for c, d in zip(chars, out["chars"][stack])
                        if d == out["noGlyph"][stack] or d[1] == out["blank"][stack][1]]
                for stack in out["stacks"]}

    def stop(self):
        self.desk.stop()


class FontsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-e2e-fonts-")
        self.window = None

    def tearDown(self):
        if self.window is not None:
            self.window.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_every_letter_of_every_language_draws_as_a_glyph(self):
        self.window = window = Window(self.root, {})
        for code, label, tag in languages():
            with self.subTest(language=code):
                window.speak(code, tag)
                self.assertEqual(window.boxes(letters(code, label)), {"page": [], "rows": []})

    def test_han_characters_take_the_forms_of_the_language(self):
        self.window = window = Window(self.root, {})
        for code, label, tag in languages():
            if code not in REGIONAL:
                continue
            with self.subTest(language=code):
                window.speak(code, tag)
                out = window.draw([], REGIONAL_SAMPLE, REGIONAL_FACES)
                # The sample tells the four faces apart, or the check would prove nothing.
                self.assertEqual(len({tuple(d) for d in out["faces"].values()}), 4, out["faces"])
                expected = out["faces"][REGIONAL[code]]
                self.assertEqual(out["text"], {"page": expected, "rows": expected}, out["stacks"])

    def test_the_check_finds_boxes_where_only_dejavu_is_there(self):
        config = dejavu_only(self.root)
        seen = subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True,
                              timeout=60, check=True,
                              env={**os.environ, "FONTCONFIG_FILE": config,
                                   "XDG_CACHE_HOME": os.path.join(self.root, "cache")}).stdout
        self.assertNotIn("Noto", seen)
        self.window = window = Window(self.root, {"FONTCONFIG_FILE": config})
        table = {code: (label, tag) for code, label, tag in languages()}
        for code in ("en", *NEEDS_MORE_THAN_DEJAVU):
            label, tag = table[code]
            with self.subTest(language=code):
                window.speak(code, tag)
                found = window.boxes(letters(code, label))
                if code == "en":
                    self.assertEqual(found, {"page": [], "rows": []})
                else:
                    self.assertTrue(found["page"] and found["rows"], found)
                    self.assertTrue(all(ord(c) > 0x7F for c in found["page"] + found["rows"]))


if __name__ == "__main__":
    unittest.main()
