"""The page's language follows the desktop, the settings dialog changes it, and it is kept."""

import json
import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import desktop

CATALOGS = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src", "i18n", "catalogs")


def texts_of(code):
    """The texts the page shows in a language: its own catalog's, English where it has none."""

    def read(name):
        path = os.path.join(CATALOGS, f"{name}.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    english, own = read("en"), read(code)
    return {key: own.get(key) or text for key, text in english.items()}


def launcher(folder, variables):
    """A wrapper that starts the program with a desktop locale of its own, as a session would."""
    path = os.path.join(folder, "launch.sh")
    lines = ["#!/bin/sh", "unset LC_ALL LC_MESSAGES LANG LANGUAGE"]
    lines += [f"export {name}='{value}'" for name, value in variables.items()]
    lines.append(f'exec "{desktop.BINARY}" "$@"')
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


class Window:
    """The program started under a desktop locale, with a few looks at its page."""

    def __init__(self, root, variables):
        self.desk = desktop.Desktop(launch=launcher(root, variables), root=root)
        self.driver = self.desk.driver

    def stop(self):
        self.desk.stop()

    def screenshot(self, name):
        # The window is captured as last painted: let the page draw its newest state first.
        self.desk.call("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        self.desk.screenshot(name)

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def html(self):
        return self.script(
            "const e = document.documentElement; return [e.lang, e.dir, document.title]")

    def wait_html(self, lang, dir):
        desktop.wait_until(lambda: self.html()[:2] == [lang, dir],
                           desktop.WAIT, f"<html lang={lang} dir={dir}>")

    def toolbar_texts(self):
        return self.script(
            "return [...document.querySelectorAll('.toolbar-actions .toolbar-link')]"
            ".map((b) => b.textContent)"
            ".concat([document.querySelector('.tab-add').getAttribute('aria-label')])")

    def native_title(self):
        out = self.desk.x11("xprop", "-id", self.desk.top_window(), "_NET_WM_NAME")
        return out.split("=", 1)[1].strip().strip('"') if "=" in out else ""

    def wait_native_title(self, title):
        desktop.wait_until(lambda: self.native_title() == title,
                           desktop.WAIT, f"window title {title!r}")

    def open_settings(self, texts):
        for button in self.driver.find_elements(By.CSS_SELECTOR, ".toolbar-actions .toolbar-link"):
            if button.text == texts["settings"]:
                button.click()
                break
        else:
            raise AssertionError(f"no settings button among {self.toolbar_texts()}")
        return desktop.wait_until(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".modal #app-language"),
            desktop.WAIT,
            "the settings dialog")[0]

    def heading(self):
        return self.script("return document.querySelector('.modal h2')?.textContent ?? null")

    def set_colour(self, label, colour):
        # The engine's colour chooser is a native dialog; the page only hears the input event.
        self.script(
            "const input = document.querySelector(`.modal input[type=color][aria-label='${arguments[0]}']`);"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);"
            "input.dispatchEvent(new Event('input', { bubbles: true }));",
            label, colour)

    def open_tab(self):
        self.driver.find_element(By.CSS_SELECTOR, ".tab-add").click()
        desktop.wait_until(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            desktop.WAIT,
            "the kind menu")[0].click()
        desktop.wait_until(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".stage.has-history"),
                           desktop.WAIT, "a session's stage")

    def right_pane_closed(self):
        return self.script(
            "return document.querySelector('.stage').classList.contains('right-closed')")

    def colours(self):
        return self.script(
            "const s = document.documentElement.style;"
            "return [s.getPropertyValue('--rx'), s.getPropertyValue('--tx')]")


class LanguageTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-e2e-i18n-")
        self.window = None

    def tearDown(self):
        if self.window is not None:
            self.window.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, variables, fresh=False):
        """Starts the program again, on the same user folders unless fresh."""
        if self.window is not None:
            self.window.stop()
            self.window = None
        if fresh:
            shutil.rmtree(self.root, ignore_errors=True)
            os.makedirs(self.root)
        self.window = Window(self.root, variables)
        return self.window

    def test_the_page_starts_in_the_desktop_language(self):
        # desktop locale, the language chosen, its document language and direction
        starts = [
            ({"LANG": "ar_EG.UTF-8"}, "ar", "ar", "rtl"),
            ({"LANG": "zh_CN.UTF-8"}, "zh", "zh-CN", "ltr"),
            ({"LANG": "C.UTF-8", "LANGUAGE": "zh_TW:en"}, "zh-TW", "zh-TW", "ltr"),
            ({"LC_ALL": "C.UTF-8", "LANG": "ar_EG.UTF-8"}, "en", "en", "ltr"),
        ]
        for variables, code, lang, direction in starts:
            with self.subTest(variables=variables):
                window = self.start(variables, fresh=True)
                window.wait_html(lang, direction)
                texts = texts_of(code)
                self.assertEqual(window.toolbar_texts(),
                                 [texts["profiles"], texts["settings"], texts["newSession"]])
                self.assertEqual(window.html()[2], texts["appTitle"])
                window.wait_native_title(texts["appTitle"])
                window.screenshot(f"i18n-start-{code}.png")

    def test_a_chosen_language_colours_and_panes_take_effect_at_once_and_survive_a_restart(self):
        arabic = {"LANG": "ar_EG.UTF-8"}
        window = self.start(arabic)
        window.wait_html("ar", "rtl")
        select = window.open_settings(texts_of("ar"))
        self.assertEqual(select.get_attribute("dir"), "ltr")
        self.assertEqual(Select(select).first_selected_option.get_attribute("value"), "system")

        Select(select).select_by_value("zh")
        window.wait_html("zh-CN", "ltr")
        zh = texts_of("zh")
        desktop.wait_until(lambda: window.heading() == zh["settingsTitle"],
                           desktop.WAIT, "a Chinese dialog")
        self.assertEqual(window.toolbar_texts(), [zh["profiles"], zh["settings"], zh["newSession"]])

        # Each change of language sets the native title again.
        window.script("window.__TARNWICK__.setTitle('elsewhere')")
        window.wait_native_title("elsewhere")
        Select(select).select_by_value("en")
        window.wait_html("en", "ltr")
        en = texts_of("en")
        desktop.wait_until(lambda: window.heading() == en["settingsTitle"],
                           desktop.WAIT, "an English dialog")
        self.assertEqual(window.toolbar_texts(), [en["profiles"], en["settings"], en["newSession"]])
        window.wait_native_title(en["appTitle"])

        window.set_colour(en["rxColor"], "#112233")
        window.set_colour(en["txColor"], "#a0b0c0")
        desktop.wait_until(lambda: window.colours() == ["#112233", "#a0b0c0"],
                           desktop.WAIT, "new colours")
        window.screenshot("i18n-settings-english.png")
        window.driver.find_element(By.CSS_SELECTOR, ".modal-actions .primary").click()
        desktop.wait_until(lambda: window.heading() is None, desktop.WAIT, "the dialog to close")
        window.open_tab()
        self.assertFalse(window.right_pane_closed())
        window.driver.find_element(
            By.CSS_SELECTOR, f".pane-toggle[aria-label='{en['collapseRight']}']").click()
        desktop.wait_until(window.right_pane_closed, desktop.WAIT, "the right pane to close")

        # The desktop is still Arabic, but the choice stands after a restart.
        window = self.start(arabic)
        window.wait_html("en", "ltr")
        self.assertEqual(window.colours(), ["#112233", "#a0b0c0"])
        self.assertEqual(window.toolbar_texts(), [en["profiles"], en["settings"], en["newSession"]])
        window.wait_native_title(en["appTitle"])
        window.open_tab()
        self.assertTrue(window.right_pane_closed())
        select = window.open_settings(en)
        self.assertEqual(Select(select).first_selected_option.get_attribute("value"), "en")

        # Following the system again brings the desktop's language back.
        Select(select).select_by_value("system")
        window.wait_html("ar", "rtl")
        desktop.wait_until(lambda: window.heading() == texts_of("ar")["settingsTitle"],
                           desktop.WAIT,
                           "the dialog in the desktop's language")
        window.driver.find_element(By.CSS_SELECTOR, ".modal-actions button:not(.primary)").click()
        desktop.wait_until(lambda: window.colours() == ["#5b4fcf", "#1d66d6"],
                           desktop.WAIT, "the default colours")
        window.screenshot("i18n-follow-system-again.png")


if __name__ == "__main__":
    unittest.main()
