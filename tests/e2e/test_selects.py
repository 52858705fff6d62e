"""Every option of every select on the stage of each of the seven kinds shows whole once it is
chosen, and the log's footer keeps to one line above room for three rows, in all forty languages,
in the smallest window and in the one at start."""

import os
import re
import unittest

from selenium.webdriver.common.by import By

import page

LANGUAGES_MODULE = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src", "i18n",
                                "languages.ts")
# The kinds in the order of the "+" menu, as the protocol select names them.
KINDS = ["tcp_client", "tcp_server", "udp", "serial", "mqtt", "modbus_tcp", "modbus_rtu"]
SIZES = [(960, 640), (1280, 820)]


def languages():
    """The page's languages as (code, document language), in the order of its list."""
    with open(LANGUAGES_MODULE, encoding="utf-8") as f:
        found = re.findall(r"\{ code: '([^']+)', label: '[^']*', tag: '([^']+)'", f.read())
    assert len(found) == 40, found
    return found


# Chooses the language in the settings dialog, as the user does, and closes the dialog.
CHOOSE_LANGUAGE = """
const [code, tag] = arguments;
const links = document.querySelectorAll('.toolbar-actions .toolbar-link');
links[links.length - 1].click();
const deadline = Date.now() + 50000;
const step = () => {
  const select = document.querySelector('.modal #app-language');
  if (!select) return Date.now() < deadline ? requestAnimationFrame(step) : done('no settings dialog');
  if (select.value !== code) {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, code);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }
  if (document.documentElement.lang !== tag)
    return Date.now() < deadline ? requestAnimationFrame(step) : done('no change of language');
  document.querySelector('.modal-actions .primary').click();
  const closed = () => document.querySelector('.modal')
    ? (Date.now() < deadline ? requestAnimationFrame(closed) : done('the dialog stays'))
    : done(null);
  closed();
};
step();
"""

# Shows the tab at arguments[0] and, once the stage shows its kind, chooses every option of every
# select on the stage in turn: each must be as wide as the engine makes it for that option alone,
# must not scroll its text, and must lie wholly in view of every area around it once scrolled to.
# The chosen option is put back; the page never hears of the choices.
CUT_OPTIONS = """
const [index, kind] = arguments;
const deadline = Date.now() + 50000;
document.querySelectorAll('.tab .tab-main')[index].click();
const name = (s) => s.getAttribute('aria-label') ||
  s.closest('.field')?.querySelector(':scope > label, :scope > span')?.textContent ||
  s.closest('[class]').className;
""" + page.SCROLLPORT_JS + """
const within = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 &&
                         r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
const measure = () => {
  const cut = [];
  for (const select of document.querySelectorAll('.stage select')) {
    if (select.getClientRects().length === 0) continue;
    const chosen = select.selectedIndex;
    const alone = select.cloneNode(false);
    alone.removeAttribute('id');
    alone.style.cssText = 'position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none';
    select.parentElement.appendChild(alone);
    for (let i = 0; i < select.options.length; i++) {
      select.selectedIndex = i;
      alone.replaceChildren(select.options[i].cloneNode(true));
      const need = alone.getBoundingClientRect().width;
      select.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = select.getBoundingClientRect();
      const why = [];
      if (need > r.width + 0.5) why.push(`needs ${Math.ceil(need)}px of ${Math.floor(r.width)}px`);
      if (select.scrollWidth > select.clientWidth + 1)
        why.push(`scrolls ${select.scrollWidth}px in ${select.clientWidth}px`);
      for (let a = select.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        if (!within(r, scrollport(a))) why.push(`cut by ${a.tagName.toLowerCase()}.${a.className}`);
      }
      if (!within(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight }))
        why.push('outside the window');
      if (why.length) cut.push(`${name(select)}: "${select.options[i].text}" ${why.join(', ')}`);
    }
    alone.remove();
    select.selectedIndex = chosen;
  }
  return cut;
};
const shown = () => document.querySelectorAll('.tab')[index]?.classList.contains('active') &&
  document.querySelector('.inspector-form select')?.value === kind;
const wait = () => {
  if (!shown()) return Date.now() < deadline ? requestAnimationFrame(wait) : done(null);
  // One more frame, so that what the new stage shows has been laid out once.
  requestAnimationFrame(() => done([measure(), foot()]));
};
// The log's footer: one line, every item inside it, each button's label whole on one line, the
// counters whole in their tooltip; and above it room for three rows of one line, beside the
// padding of one end of the rows (the other end is scrolled away once the rows fill the log).
const foot = () => {
  const why = [];
  const f = document.querySelector('.log-foot');
  const fr = f.getBoundingClientRect();
  const items = [...f.children].filter((e) => e.getClientRects().length > 0);
  const middles = items.map((e) => { const r = e.getBoundingClientRect(); return (r.top + r.bottom) / 2; });
  if (Math.max(...middles) - Math.min(...middles) > 1) why.push('its items stand on more than one line');
  for (const e of items) {
    const r = e.getBoundingClientRect();
    if (r.left < fr.left - 0.5 || r.right > fr.right + 0.5 || r.top < fr.top - 0.5 || r.bottom > fr.bottom + 0.5)
      why.push(`"${e.textContent}" runs out of it`);
  }
  for (const b of f.querySelectorAll('button')) {
    const range = document.createRange();
    range.selectNodeContents(b);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
    if (lines.size !== 1 || b.scrollWidth > b.clientWidth) why.push(`"${b.textContent}" is cut`);
  }
  const counters = f.firstElementChild;
  if (counters.title !== counters.textContent) why.push(`the counters' tooltip "${counters.title}"`);
  const rows = document.querySelector('.log .rows');
  const probe = document.querySelector('.log .rows-probe > div');
  const rs = getComputedStyle(rows);
  const frame = document.createElement('div');
  frame.className = 'frame';
  rows.appendChild(frame);
  const fs = getComputedStyle(frame);
  const row = probe.getBoundingClientRect().height + parseFloat(fs.paddingTop) + parseFloat(fs.paddingBottom);
  frame.remove();
  const room = rows.clientHeight - Math.max(parseFloat(rs.paddingTop), parseFloat(rs.paddingBottom));
  if (room < 3 * row - 0.5) why.push(`the rows have ${room.toFixed(1)}px, three rows need ${(3 * row).toFixed(1)}px`);
  return why.length ? [`the log's footer: ${why.join(', ')}`] : [];
};
wait();
"""


class SelectTest(page.WindowTest):
    maxDiff = None

    # One pass over every kind, language and size for both: each pass costs a language change.
    def test_every_option_and_the_log_footer_show_whole(self):
        p = self.page
        self.addCleanup(p.close_tabs)
        for index in range(len(KINDS)):
            p.click(self.driver.find_element(By.CSS_SELECTOR, ".tab-add"))
            items = p.wait(lambda: self.driver.find_elements(
                By.CSS_SELECTOR, ".kind-menu [role=menuitem]"), "the kind menu")
            p.click(items[index])
            p.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, ".tab")) == index + 1,
                   "the new tab")
        cut, log_faults = [], []
        for width, height in SIZES:
            self.page.resize(width, height)
            for code, tag in languages():
                failed = self.desk.call(CHOOSE_LANGUAGE, code, tag)
                self.assertIsNone(failed, f"choosing {code}: {failed}")
                for index, kind in enumerate(KINDS):
                    found = self.desk.call(CUT_OPTIONS, index, kind)
                    self.assertIsNotNone(found, f"the {kind} tab in {code} was not shown")
                    options, log = found
                    cut += [f"{width}×{height} {code} {kind}: {what}" for what in options]
                    log_faults += [f"{width}×{height} {code} {kind}: {what}" for what in log]
        p.screenshot("selects-last.png")
        self.assertEqual(cut, [], f"{len(cut)} options cut")
        self.assertEqual(log_faults, [], f"{len(log_faults)} logs")


if __name__ == "__main__":
    unittest.main()
