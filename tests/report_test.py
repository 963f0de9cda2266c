"""The workflow's report in a real browser: headless Chromium through Selenium (Debian's
chromium, chromium-driver and python3-selenium). Loads OUT/report.html from the disk and
checks that no console error is logged, every picture loads, there is one card per delivery,
refusals come first with their messages, and sorting by triangles reorders the cards. No time
is asserted.

    report_test.py OUT DELIVERIES
"""

import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


def fail(message):
    print(f"report test: {message}", file=sys.stderr)
    sys.exit(1)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--window-size=1280,900",
                     "--allow-file-access-from-files"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def cards(driver):
    return [(c.get_attribute("data-name"), c.get_attribute("data-status"),
             c.get_attribute("data-triangles"))
            for c in driver.find_elements(By.CSS_SELECTOR, "article.card")]


def main():
    out, expected = sys.argv[1], int(sys.argv[2])
    driver = browser()
    try:
        driver.get("file://" + os.path.abspath(os.path.join(out, "report.html")))
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        if errors:
            fail(f"console errors: {errors}")
        found = cards(driver)
        if len(found) != expected:
            fail(f"{len(found)} cards for {expected} deliveries")
        images = driver.find_elements(By.CSS_SELECTOR, "article.card img")
        if not images:
            fail("no pictures")
        for image in images:
            if not driver.execute_script("return arguments[0].complete && "
                                         "arguments[0].naturalWidth > 0", image):
                fail(f"a picture did not load: {image.get_attribute('src')}")
        statuses = [s for _, s, _ in found]
        if "refused" not in statuses:
            fail("the cohort has no refusal to show")
        if statuses != sorted(statuses, key=lambda s: s != "refused"):
            fail(f"refusals are not first: {statuses}")
        for card in driver.find_elements(By.CSS_SELECTOR, 'article.card[data-status="refused"]'):
            if not card.find_element(By.CSS_SELECTOR, ".message").text.strip():
                fail("a refusal shows no message")
        ok = [(n, int(t)) for n, s, t in found if s == "ok"]
        if [n for n, _ in ok] != sorted(n for n, _ in ok):
            fail(f"the first order is not by name: {ok}")
        Select(driver.find_element(By.ID, "sort")).select_by_value("triangles")
        after = [(n, int(t)) for n, s, t in cards(driver) if s == "ok"]
        wanted = sorted(ok, key=lambda c: -c[1])
        if [t for _, t in after] != [t for _, t in wanted]:
            fail(f"sorted by triangles: {after}")
        if [s for _, s, _ in cards(driver)] != statuses:
            fail("sorting moved a refusal")
        if [n for n, _ in after] == [n for n, _ in ok] and wanted != ok:
            fail("sorting by triangles did not reorder the cards")
        print(f"report: {expected} cards, pictures loaded, refusals first, sorted by triangles")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
