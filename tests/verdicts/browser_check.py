#!/usr/bin/python3
"""Opens the page of verdicts in Debian's chromium, headless, driven over the DevTools protocol on
a pipe (no port, no network), and checks it as a reader would use it:

- every cell that `verdicts cells` lists for the reports is in the grid, under its address;
- the page asks for nothing beyond its own file, and logs no error nor exception;
- the runner filter and the verdict filter narrow the rows to those they name;
- a cell, clicked, opens its causes beside the grid, and its fragment opens the same from a link.

  browser_check.py PAGE CELLS_LIST SCREENSHOT [--at-least N] [--rows-of GROUP:LABEL...]

CELLS_LIST is the output of `verdicts cells` for the page's reports. SCREENSHOT is written (PNG)
with the first failed cell's causes open, or the first cell's. Exit 0 when all holds, 1 naming
each thing that did not, 2 for a bad argument, 77 when no chromium is installed (a skip)."""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = int(os.environ.get("BROWSER_CHECK_DEADLINE", "120"))  # seconds for the whole check: a page that never loads is a failure, not a hang


class Browser:
    def __init__(self, binary, profile):
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()

        def descriptors():
            os.dup2(commands_read, 3)
            os.dup2(answers_write, 4)

        self.process = subprocess.Popen(
            [binary, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--window-size=1400,900",
             f"--user-data-dir={profile}", "about:blank"],
            # Kept open as 3 and 4 after the dup2s: the numbers the protocol's pipe is read on.
            pass_fds=(3, 4), preexec_fn=descriptors,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(answers_write)
        self.buffer, self.next_id, self.events = b"", 0, []
        self.ends_at = time.monotonic() + DEADLINE

    def close(self):
        self.process.kill()
        self.process.wait()

    def _message(self):
        while b"\0" not in self.buffer:
            left = self.ends_at - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"chromium did not answer within {DEADLINE} s")
            ready, _, _ = select.select([self.answers], [], [], left)
            if ready:
                chunk = os.read(self.answers, 1 << 20)
                if not chunk:
                    raise ConnectionError("chromium closed its end of the pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        asked = {"id": self.next_id, "method": method, "params": params}
        if session:
            asked["sessionId"] = session
        os.write(self.commands, json.dumps(asked).encode() + b"\0")
        while True:
            message = self._message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method):
        for at, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(at)
        while True:
            message = self._message()
            if message.get("method") == method:
                return message
            self.events.append(message)


def main(words):
    if len(words) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    page, listing, screenshot = words[:3]
    at_least, groups = 0, []
    rest = words[3:]
    while rest:
        if rest[0] == "--at-least" and len(rest) > 1 and rest[1].isdigit():
            at_least, rest = int(rest[1]), rest[2:]
        elif rest[0] == "--rows-of" and len(rest) > 1 and ":" in rest[1]:
            groups.append(rest[1].split(":", 1))
            rest = rest[2:]
        else:
            print(f"browser_check.py: \"{rest[0]}\" is not --at-least N nor --rows-of GROUP:LABEL", file=sys.stderr)
            return 2
    binary = shutil.which("chromium")
    if binary is None:
        print("browser_check.py: skipped: no chromium here (Debian: chromium)")
        return 77
    with open(listing, encoding="utf-8") as cells_file:
        cells = [line.rstrip("\n").split("\t") for line in cells_file if line.strip()]
    problems = []
    profile = tempfile.mkdtemp(prefix="verdicts-browser.")
    browser = Browser(binary, profile)
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.call(f"{domain}.enable", session)
        url = "file://" + os.path.abspath(page)
        browser.call("Page.navigate", session, url=url)
        browser.wait_for("Page.loadEventFired")

        def evaluate(expression):
            answer = browser.call("Runtime.evaluate", session, expression=expression, returnByValue=True,
                                  awaitPromise=True)
            if "exceptionDetails" in answer:
                raise RuntimeError(f"the page's script failed on {expression!r}: "
                                   f"{answer['exceptionDetails'].get('text')}")
            return answer["result"].get("value")

        shown = evaluate("[...document.querySelectorAll('td.cell')].map(c => [c.dataset.cell, c.dataset.verdict])")
        shown = dict(shown)
        for address, verdict, _ in cells:
            if address not in shown:
                problems.append(f"the cell {address} is not in the page")
            elif shown[address] != verdict:
                problems.append(f"the cell {address} shows {shown[address]}, its report says {verdict}")
        if len(shown) != len(cells):
            problems.append(f"the page shows {len(shown)} cells, the reports hold {len(cells)}")
        if len(shown) < at_least:
            problems.append(f"the page shows {len(shown)} cells, fewer than the {at_least} asked for")
        for group, label in groups:
            rows = evaluate(f"[...document.querySelectorAll('table[data-group={json.dumps(group)}] tr[data-row]')]"
                            ".map(r => r.dataset.row)")
            if label not in rows:
                problems.append(f"the {group} grid has no row \"{label}\"")

        rows_all = evaluate("document.querySelectorAll('tr[data-row]').length")
        visible = "[...document.querySelectorAll('tr[data-row]')].filter(r => r.offsetParent !== null)"

        def narrowed(field, value):
            return evaluate(f"(() => {{ const f = document.getElementById('filter-{field}'); f.value = "
                            f"{json.dumps(value)}; f.dispatchEvent(new Event('input')); "
                            f"return {visible}.map(r => r.dataset.row); }})()")

        some_row = cells[0][0].split("/")[1] if cells else ""
        labels = evaluate("[...document.querySelectorAll('tr[data-row]')].map(r => r.dataset.row)")
        word = labels[len(labels) // 2].split()[0].lower() if labels else ""
        rows = narrowed("runner", word)
        if not rows or any(word not in row.lower() for row in rows) or \
                len(rows) != sum(word in label.lower() for label in labels):
            problems.append(f"the runner filter \"{word}\" left rows {rows[:5]}..., not those whose name holds it")
        narrowed("runner", "")
        broken = {address for address, verdict, _ in cells if verdict == "BROKEN"}
        rows = narrowed("verdict", "BROKEN")
        expected_rows = evaluate("[...document.querySelectorAll('tr[data-row]')].filter(r => "
                                 "r.querySelector('td.cell[data-verdict=\"BROKEN\"]')).length")
        if len(rows) != expected_rows or (broken and not rows) or (len(broken) < len(cells) and len(rows) == rows_all):
            problems.append(f"the verdict filter BROKEN left {len(rows)} of {rows_all} rows, "
                            f"where {expected_rows} hold a broken cell")
        narrowed("verdict", "")
        if evaluate(f"{visible}.length") != rows_all:
            problems.append("with every filter cleared, not every row came back")
        del some_row

        chosen = sorted(broken)[0] if broken else (cells[0][0] if cells else "")
        if chosen:
            evaluate(f"document.querySelector('td[data-cell={json.dumps(chosen)}] a').click()")
            time.sleep(0.2)
            opened = evaluate(f"(() => {{ const s = document.getElementById({json.dumps(chosen)}); return s && "
                              "[getComputedStyle(s).display, s.innerText, location.hash]; })()")
            if not opened or opened[0] != "block":
                problems.append(f"clicking the cell {chosen} did not open its causes")
            elif chosen in broken and "Causes of the failed cases" not in opened[1]:
                problems.append(f"the broken cell {chosen} opened without its causes")
            elif opened[2] != "#" + chosen:
                problems.append(f"clicking the cell {chosen} gave the address {opened[2]}")
            # The same address, typed or linked, opens the same causes on a page loaded afresh.
            # (A fragment alone moves within the document: a blank page between loads it anew.)
            browser.call("Page.navigate", session, url="about:blank")
            browser.wait_for("Page.loadEventFired")
            browser.call("Page.navigate", session, url=url + "#" + chosen)
            browser.wait_for("Page.loadEventFired")
            if evaluate(f"getComputedStyle(document.getElementById({json.dumps(chosen)})).display") != "block":
                problems.append(f"the address {url}#{chosen} did not open the cell's causes")
            picture = browser.call("Page.captureScreenshot", session, format="png")["data"]
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(picture))
        # Whatever arrived meanwhile: requests beyond the page itself, errors, exceptions.
        browser.call("Runtime.evaluate", session, expression="1")
        for event in browser.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Network.requestWillBeSent":
                asked = params.get("request", {}).get("url", "")
                if asked.split("#")[0] != url:
                    problems.append(f"the page asked for {asked}")
            elif method == "Runtime.exceptionThrown":
                problems.append(f"the page threw: {params.get('exceptionDetails', {}).get('text')}")
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning", "assert"):
                problems.append(f"the page logged a {params.get('type')}: {params.get('args')}")
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") in ("error", "warning"):
                problems.append(f"the browser logged: {params['entry'].get('text')}")
    except (TimeoutError, ConnectionError, RuntimeError) as problem:
        problems.append(str(problem))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    if problems:
        print(f"browser_check.py: the page {page} is not as its reports are, in chromium:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"browser_check.py: {len(cells)} cells in chromium as their reports give them; the filters narrow; "
          f"a cell opens its causes; nothing asked beyond the page; no error; screenshot {screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
