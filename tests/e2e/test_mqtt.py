"""MQTT in the real window: the built-in broker started from its card, an MQTT tab pointed at
it, subscriptions and publications from the panel and from mosquitto's own clients."""

import json
import os
import socket
import subprocess
import tempfile
import unittest

from selenium.webdriver.common.by import By

import desktop
import page

BROKER_CARD = ".inspector > .card"
PANEL = ".mqtt"


class Mosquitto:
    """A mosquitto of the test's own on 127.0.0.1, which it stops and starts again on one port."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.port = desktop.free_port()
        self.conf = os.path.join(self.dir.name, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root it would switch to its own user.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"user {os.environ.get('USER') or 'root'}\n")
        self.process = None
        self.start()

    def start(self):
        log = open(os.path.join(self.dir.name, "mosquitto.log"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=log)
        log.close()

        def accepts():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        desktop.wait_until(lambda: accepts() or self.process.poll() is not None, desktop.WAIT,
                           "mosquitto to listen")
        if self.process.poll() is not None:
            raise AssertionError("mosquitto did not start")

    def stop(self):
        if self.process:
            desktop.stop_pid(self.process)
            self.process = None

    def close(self):
        self.stop()
        self.dir.cleanup()


def payload_of(row):
    """The JSON a row shows under its heading."""
    return json.loads(row["body"][len(row["heading"] or ""):])


class MqttTest(page.WindowTest):
    def setUp(self):
        # A fresh page, which asks for the broker's status once as it starts.
        self.stop_broker()
        self.page.speak_english()
        self.addCleanup(self.stop_broker)
        self.addCleanup(self.page.close_tabs)

    def stop_broker(self):
        self.desk.call("window.__TARNWICK__.invoke('mqtt_broker_stop').then(done, done)")

    def broker_idle(self):
        return self.page.text(f"{BROKER_CARD} button.primary") == "Start local broker"

    def publish(self, topic, qos, payload, mode="ascii", retain=False):
        p = self.page
        p.set_field("Topic", topic, PANEL)
        p.choose("QoS", str(qos), PANEL)
        p.choose("Payload", mode, PANEL)
        p.set_check("Retain", retain, PANEL)
        area = self.desk.driver.find_element(By.CSS_SELECTOR, f"{PANEL} textarea")
        p.type_into(area, payload)
        p.press("Publish", PANEL)

    def test_broker_from_the_card_serves_the_panel_and_outside_clients(self):
        p = self.page
        port = desktop.free_port()
        p.open_tab("MQTT")
        # Elsewhere at first: a start points the idle tab at the broker.
        p.set_field("Host", "192.0.2.1")
        p.set_field("Port", "1")
        p.set_field("Listen port", str(port))
        self.assertTrue(self.broker_idle())
        p.click(p.driver.find_element(By.CSS_SELECTOR, f"{BROKER_CARD} button.primary"))
        p.wait(lambda: p.text(f"{BROKER_CARD} .summary") == f"Listening on port {port}",
               "the broker to run")
        addresses = [a["address"] for a in self.desk.call(
            "window.__TARNWICK__.invoke('list_local_ips').then(done, () => done([]))")]
        if addresses:
            self.assertEqual(p.texts(".broker-ips code"), addresses)
        else:
            self.assertTrue(p.texts(f"{BROKER_CARD} .summary")[-1].startswith("No LAN address"))
        self.assertFalse(p.field("Listen port").is_enabled())
        self.assertEqual(p.field("Host").get_attribute("value"), "127.0.0.1")
        self.assertEqual(p.field("Port").get_attribute("value"), str(port))

        p.connect()
        p.set_field("Topic", "a/#", PANEL)
        p.choose("QoS", "1", PANEL)
        p.press("Subscribe", PANEL)
        # The QoS reached the backend as a number: it says so in its own words.
        p.wait_row(lambda r: r["dir"] == "info" and r["body"] == "Subscribe a/# QoS 1",
                   "the subscription")
        # The list follows the command's answer, which travels apart from the frame.
        p.wait(lambda: p.texts(f"{PANEL} .profile-row > span") == ["a/# QoS 1"], "the row")

        self.publish("a/panel", 0, '{"from": "panel"}')
        tx = p.wait_row(lambda r: r["dir"] == "tx" and r["peer"] == "a/panel", "the panel's publish")
        self.assertEqual((tx["heading"], payload_of(tx)), ("Publish a/panel QoS 0", {"from": "panel"}))
        rx = p.wait_row(lambda r: r["dir"] == "rx" and r["peer"] == "a/panel", "it coming back")
        self.assertEqual((rx["heading"], payload_of(rx)), ("Topic a/panel QoS 0", {"from": "panel"}))

        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                        "-t", "a/dev", "-m", '{"from": "device"}'], check=True, timeout=20)
        rx = p.wait_row(lambda r: r["dir"] == "rx" and r["peer"] == "a/dev", "the device's message")
        # The broker delivers everything at QoS 0.
        self.assertEqual((rx["heading"], payload_of(rx)), ("Topic a/dev QoS 0", {"from": "device"}))

        # Hex with retain: the broker keeps the bytes for a client that comes later.
        self.publish("a/kept", 1, "7b 22 68 22 3a 31 7d", mode="hex", retain=True)
        tx = p.wait_row(lambda r: r["dir"] == "tx" and r["peer"] == "a/kept", "the retained publish")
        self.assertEqual((tx["heading"], payload_of(tx)), ("Publish a/kept QoS 1 retain", {"h": 1}))
        # Deliveries carry the retain flag clear, so the received row has no mark.
        rx = p.wait_row(lambda r: r["dir"] == "rx" and r["peer"] == "a/kept", "it coming back")
        self.assertEqual((rx["heading"], payload_of(rx)), ("Topic a/kept QoS 0", {"h": 1}))
        late = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "a/kept",
                               "-C", "1", "-W", "20"], capture_output=True, check=True, timeout=30)
        self.assertEqual(late.stdout, b'{"h":1}\n')

        # The backend's refusal stands in the panel's line until a publish succeeds.
        self.publish("a/+", 0, "x")
        p.wait(lambda: p.text(f"{PANEL} .error-text") == "Failed to send mqtt requests to eventloop",
               "the refusal")
        self.publish("a/ok", 0, "x")
        p.wait(lambda: p.text(f"{PANEL} .error-text") == "", "the line to clear")
        p.screenshot("mqtt-broker-panel.png")

        p.press("Unsubscribe", PANEL)
        p.wait(lambda: p.texts(f"{PANEL} .profile-list > *") == ["No subscriptions"],
               "the subscription to go")
        p.press("Stop", BROKER_CARD)
        p.wait(self.broker_idle, "the broker to stop")
        self.assertEqual(p.field("Listen port").get_attribute("value"), str(port))
        self.assertTrue(p.field("Listen port").is_enabled())

    def connection_button(self):
        return self.page.driver.find_element(By.CSS_SELECTOR, ".inspector button.wide")

    def test_subscriptions_deliver_again_after_the_broker_restarts(self):
        p = self.page
        broker = Mosquitto()
        self.addCleanup(broker.close)
        for clean in (True, False):
            with self.subTest(clean_session=clean):
                p.open_tab("MQTT")
                p.set_field("Host", "127.0.0.1")
                p.set_field("Port", str(broker.port))
                p.set_check("Clean session on connect", clean, ".inspector")
                p.connect()
                p.set_field("Topic", "lab/#", PANEL)
                p.choose("QoS", "1", PANEL)
                p.press("Subscribe", PANEL)
                p.wait(lambda: p.texts(f"{PANEL} .profile-row > span") == ["lab/# QoS 1"], "the row")

                def subscribes():
                    return [r for r in p.rows() if r["body"] == "Subscribe lab/# QoS 1"]
                p.wait(lambda: len(subscribes()) == 1, "the subscribe row")

                broker.stop()
                p.wait(lambda: p.state_is("connecting"), "the tab to reconnect")
                broker.start()
                p.wait(lambda: p.state_is("connected"), "the tab to connect again")
                # The listed subscription is made again, and says so as a subscribe does.
                p.wait(lambda: len(subscribes()) == 2, "the renewal")
                self.assertEqual(p.texts(f"{PANEL} .profile-row > span"), ["lab/# QoS 1"])
                subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port),
                                "-q", "1", "-t", "lab/dev1/temp", "-m", '{"t": 21.5}'],
                               check=True, timeout=20)
                rx = p.wait_row(lambda r: r["dir"] == "rx" and r["peer"] == "lab/dev1/temp",
                                "the message after the restart")
                self.assertEqual(payload_of(rx), {"t": 21.5})
                p.close_tabs()

        # With the broker gone for good the tab keeps reconnecting, until Disconnect stops it.
        p.open_tab("MQTT")
        p.set_field("Host", "127.0.0.1")
        p.set_field("Port", str(broker.port))
        p.connect()
        broker.stop()
        p.wait(lambda: p.state_is("connecting"), "the tab to reconnect")
        p.wait(lambda: len([r for r in p.rows() if r["dir"] == "error"]) >= 2, "a failed attempt")
        button = self.connection_button()
        self.assertEqual((button.text, button.is_enabled()), ("Disconnect", True))
        p.screenshot("mqtt-reconnecting.png")
        p.click(button)
        p.wait(lambda: p.state_is("disconnected"), "the reconnecting to stop")
        self.assertEqual(self.connection_button().text, "Connect")

    def test_a_fractional_port_is_sent_and_refused_in_the_frameworks_words(self):
        p = self.page
        p.open_tab("MQTT")
        p.set_field("Listen port", "1883.5")
        p.click(p.driver.find_element(By.CSS_SELECTOR, f"{BROKER_CARD} button.primary"))
        refusal = self.desk.call(
            "window.__TARNWICK__.invoke('mqtt_broker_start', {port: 1883.5}).then(() => done(null), done)")
        self.assertIsInstance(refusal, str)
        self.assertIn("1883.5", refusal)
        p.wait(lambda: p.text(f"{BROKER_CARD} .error-text") == refusal, "the refusal")
        self.assertTrue(self.broker_idle())
        self.assertEqual(p.field("Port").get_attribute("value"), "1883")


if __name__ == "__main__":
    unittest.main()
