"""Profiles in the real window: saved from the active tab, listed after a restart of the program,
loaded as new tabs (an MQTT password back from a private Secret Service, a Modbus tab with its
poll devices) and deleted; and a malformed profile file."""

import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By

import desktop
from page import Page
from test_i18n import texts_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from secret_service import PrivateSecretService  # noqa: E402

DRAWER = ".drawer"
PASSWORD = "s3cret-P@ss word"
HOST = "<b>bench</b>.example"


def with_bus(folder, address):
    """A wrapper that starts the program on the given session bus, as a desktop session would."""
    path = os.path.join(folder, "on-bus.sh")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nDBUS_SESSION_BUS_ADDRESS='{address}' exec '{desktop.BINARY}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


class ProfilesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-profiles-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.file = os.path.join(self.root, "config", "com.quillmoor.app", "profiles.json")

    def window(self, launch=None):
        desk = desktop.Desktop(launch=launch, root=self.root)
        self.addCleanup(desk.stop)
        page = Page(desk)
        page.speak_english()
        return desk, page

    def open_drawer(self, p):
        p.press("Profiles", ".toolbar-actions")
        p.wait(lambda: p.driver.find_elements(By.CSS_SELECTOR, DRAWER), "the drawer")

    def wait_listed(self, p, expected):
        # The list is read as the drawer opens; until the answer comes it shows none.
        p.wait(lambda: self.listed(p) == expected, f"the profiles {expected}")

    def listed(self, p):
        return p.js("""return [...document.querySelectorAll('.drawer .profile-row')].map((r) =>
            [...r.firstElementChild.children].map((e) => e.textContent))""")

    def save(self, p, name, count):
        p.set_field("Name", name, DRAWER)
        p.press("Save current settings", DRAWER)
        p.wait(lambda: len(self.listed(p)) == count, f"{count} profiles listed")
        self.assertEqual(p.text(f"{DRAWER} .error-text"), "")
        self.assertEqual(p.field("Name", DRAWER).get_attribute("value"), "")

    def row_button(self, p, index, text):
        rows = p.driver.find_elements(By.CSS_SELECTOR, ".drawer .profile-row")
        return next(b for b in rows[index].find_elements(By.CSS_SELECTOR, "button") if b.text == text)

    def load(self, p, index):
        p.click(self.row_button(p, index, "Load"))
        p.wait(lambda: not p.driver.find_elements(By.CSS_SELECTOR, DRAWER), "the drawer to close")

    def devices(self, p):
        p.wait(lambda: p.driver.find_elements(By.CSS_SELECTOR, ".poll-device"), "the poll devices")
        return p.texts(".poll-device small")

    def stored(self):
        with open(self.file, encoding="utf-8") as f:
            return f.read()

    def test_saved_profiles_come_back_after_a_restart_with_their_secrets_and_devices(self):
        secrets = PrivateSecretService(self.root).start()
        self.addCleanup(secrets.stop)
        launch = with_bus(self.root, secrets.env["DBUS_SESSION_BUS_ADDRESS"])

        desk, p = self.window(launch)
        p.open_tab("MQTT")
        p.set_field("Host", HOST)
        p.set_field("Client ID", "tw-e2e")
        p.set_field("Username", "bench")
        p.set_field("Password", PASSWORD)
        self.open_drawer(p)
        self.assertTrue(p.text(".drawer .profile-list > .summary").startswith("No profiles yet"))
        self.save(p, " Bench <i>MQTT</i> ", 1)
        p.press("Close", DRAWER)

        p.open_tab("Modbus TCP")
        p.press("Add", ".poll")
        p.wait(lambda: len(self.devices(p)) == 2, "a second device")
        devices = self.devices(p)
        self.open_drawer(p)
        self.assertEqual(p.text(f"{DRAWER} p.summary"),
                         "Modbus profiles also store every device on this connection.")
        self.save(p, "Line 1 PLC", 2)
        expected = [["Bench <i>MQTT</i>", "MQTT"], ["Line 1 PLC", "Modbus TCP"]]
        self.assertEqual(self.listed(p), expected)

        # The password went to the secret store, not into the file.
        text = self.stored()
        self.assertNotIn(PASSWORD, text)
        mqtt, modbus = json.loads(text)
        self.assertEqual((mqtt["config"]["host"], mqtt["config"]["password"]), (HOST, ""))
        self.assertEqual(len(modbus["modbus"]["polls"]), 2)
        desk.stop()

        desk, p = self.window(launch)
        self.open_drawer(p)
        self.wait_listed(p, expected)
        self.assertEqual(p.js("return document.querySelectorAll('.drawer i, .drawer b').length"), 0)
        self.load(p, 0)
        self.assertEqual(p.text(".tab.active .tab-title"), f"MQTT {HOST}")
        for label, value in (("Host", HOST), ("Client ID", "tw-e2e"), ("Username", "bench"),
                             ("Password", PASSWORD)):
            self.assertEqual(p.field(label).get_attribute("value"), value, label)

        self.open_drawer(p)
        self.wait_listed(p, expected)
        self.load(p, 1)
        self.assertEqual(self.devices(p), devices)
        self.assertEqual(len(p.driver.find_elements(By.CSS_SELECTOR, ".tab")), 2)
        p.screenshot("profiles-loaded.png")

        # Deleting asks nothing.
        self.open_drawer(p)
        self.wait_listed(p, expected)
        p.click(self.row_button(p, 0, "Delete"))
        p.wait(lambda: self.listed(p) == expected[1:], "the first profile to go")
        p.click(self.row_button(p, 0, "Delete"))
        p.wait(lambda: p.text(".drawer .profile-list > .summary") is not None, "the empty hint")
        self.assertEqual(self.stored(), "[]")

    def test_a_password_without_a_keyring_is_refused_whole_in_the_windows_language(self):
        # The window's desktop has no session bus, so no keyring either.
        _, p = self.window()
        for code in ("en", "de", "ar", "ta"):
            with self.subTest(code=code):
                t = texts_of(code)
                p.speak(code)
                p.open_tab(t["kind.mqtt"])
                p.set_field(t["password"], PASSWORD)
                p.press(t["profiles"], ".toolbar-actions")
                p.wait(lambda: p.driver.find_elements(By.CSS_SELECTOR, DRAWER), "the drawer")
                p.set_field(t["profileName"], "Bench", DRAWER)
                p.press(t["saveProfile"], DRAWER)
                error = p.wait(lambda: p.text(f"{DRAWER} .error-text"), "the refusal")
                self.assertEqual(error, t["backend.122"].replace(
                    "{0}", "Could not connect: No such file or directory"))
                p.screenshot(f"profiles-no-keyring-{code}.png")
                # Nothing was saved: not the profile without its password, nor anything else.
                self.assertEqual(self.listed(p), [])
                self.assertFalse(os.path.exists(self.file))

    def test_a_malformed_file_shows_its_error_until_a_reading_succeeds(self):
        os.makedirs(os.path.dirname(self.file), exist_ok=True)
        with open(self.file, "w") as f:
            f.write('[{"id": "p1", "name": "x"')
        _, p = self.window()
        p.open_tab("TCP client")
        self.open_drawer(p)
        error = p.wait(lambda: p.text(f"{DRAWER} .error-text"), "the error")
        self.assertTrue(error.startswith("Invalid profile format: "), error)
        self.assertEqual(p.driver.find_elements(By.CSS_SELECTOR, ".drawer .profile-list > *"), [])
        # Saving over a file that cannot be read is refused with the reading's text. The file is
        # spoilt another way first, so that the refusal shows a text of its own: with the same
        # text nothing would tell that the answer has come before the file is mended below.
        with open(self.file, "w") as f:
            f.write('[{"id": "p1"')
        p.set_field("Name", "Bench", DRAWER)
        p.press("Save current settings", DRAWER)

        def refusal():
            text = p.text(f"{DRAWER} .error-text")
            return text if text and text != error else None
        refused = p.wait(refusal, "the refusal")
        self.assertTrue(refused.startswith("Invalid profile format: "), refused)
        self.assertEqual(p.field("Name", DRAWER).get_attribute("value"), "Bench")

        with open(self.file, "w") as f:
            f.write("[]")
        p.press("Save current settings", DRAWER)
        p.wait(lambda: self.listed(p) == [["Bench", "TCP client"]], "the saved profile")
        self.assertEqual(p.text(f"{DRAWER} .error-text"), "")


if __name__ == "__main__":
    unittest.main()
