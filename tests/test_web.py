"""The live page in a real headless browser (Debian's chromium driven by
Playwright) against python -m pelora.web and the local feed: the table fills
and its prices change, feed text is shown as text, a symbol added from the
page streams and leaves with its tab, the page survives the feed restarting,
and ten tabs share one set of feed connections.

With PELORA_SCREENSHOT=PATH the first test saves a picture of the page there.
"""

import os
import shutil

import pytest

from pelora import wire
from tests.support.feedlog import LoggedFeed
from tests.support.webpage import FEED_RATE, PAGE_SYMBOLS

CHROMIUM = "/usr/bin/chromium"
CANARY = "BTC-USD"
WAIT_MS = 30_000  # what the page is given for each step: generous, no speed is measured

sync_api = pytest.importorskip("playwright.sync_api", reason="playwright is not installed")
if not os.path.exists(CHROMIUM) and shutil.which("chromium") is None:
    pytest.skip("chromium is not installed (apt-get install chromium)", allow_module_level=True)


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as playwright:
        # The ASan build's runtime, preloaded for the tests' Pythons, is no part of the browser.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        launched = playwright.chromium.launch(executable_path=shutil.which("chromium") or CHROMIUM,
                                              env=env)
        yield launched
        launched.close()


@pytest.fixture
def tabs(browser):
    """Opens tabs in a fresh browser context, each failing the test on a
    script error or a request to any other origin."""
    context = browser.new_context(viewport={"width": 1100, "height": 400})
    problems = []

    def open_tab(url):
        page = context.new_page()
        page.set_default_timeout(WAIT_MS)
        page.on("pageerror", lambda error: problems.append(f"script error: {error}"))
        page.on("request", lambda request: None if request.url.startswith(url) else
                problems.append(f"request elsewhere: {request.url}"))
        page.goto(url)
        return page

    yield open_tab
    context.close()
    assert problems == []


def row(page, symbol):
    return page.locator(f'#quotes tbody tr[data-symbol="{symbol}"]')


def wait_quotes(page, symbol, at_least=1):
    page.wait_for_function(
        "([symbol, n]) => { const tr = document.querySelector(`tr[data-symbol=\"${symbol}\"]`);"
        " return tr !== null && Number(tr.dataset.quotes) >= n; }", arg=[symbol, at_least])


def wait_price_change(page, symbol):
    before = row(page, symbol).locator("td.price").text_content()
    page.wait_for_function(
        "([symbol, before]) => document.querySelector("
        "`tr[data-symbol=\"${symbol}\"] td.price`).textContent !== before", arg=[symbol, before])


def wait_status(page, state):
    # Functions, not expressions: the page's policy allows no eval.
    page.wait_for_function("(state) => document.getElementById('status').dataset.state === state",
                           arg=state)


def chart_drawn(page, symbol):
    """Whether the symbol's chart has any painted pixel."""
    return page.evaluate(
        "(symbol) => { const c = document.querySelector(`tr[data-symbol=\"${symbol}\"] canvas`);"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " return d.some((v, i) => i % 4 === 3 && v > 0); }", symbol)


def test_the_table_fills_and_its_prices_change(page_server, tabs):
    page = tabs(page_server.url)
    for symbol in PAGE_SYMBOLS:
        wait_quotes(page, symbol)
        wait_price_change(page, symbol)
    wait_status(page, "live")
    assert row(page, "AAPL").locator("td.name").text_content() == "AAPL Inc."
    assert [t.strip() for t in page.locator("#quotes tbody td.symbol").all_text_contents()] \
        == list(PAGE_SYMBOLS)
    # Some history for the charts, and for the picture.
    for symbol in PAGE_SYMBOLS:
        wait_quotes(page, symbol, at_least=int(FEED_RATE * 6))
    page.wait_for_timeout(500)  # the next redraw
    assert all(chart_drawn(page, symbol) for symbol in PAGE_SYMBOLS)
    shot = os.environ.get("PELORA_SCREENSHOT")
    if shot:
        page.fill("#symbol", "nvda")
        page.click("button[type=submit]")
        wait_quotes(page, "NVDA", at_least=int(FEED_RATE * 3))
        page.wait_for_timeout(500)
        page.screenshot(path=shot)


def test_feed_text_is_shown_as_text(page_server, feed, tabs):
    page = tabs(page_server.url)
    wait_quotes(page, "AAPL")
    hostile = '<img src="x" onerror="window.injected = 1">Apple</td></tr><script>window.injected = 2</script>'
    feed.stop_stream()  # so that the next quote of AAPL is this one
    feed.push(wire.encode({"id": "AAPL", "price": 1.5, "shortName": hostile}), "AAPL")
    name = row(page, "AAPL").locator("td.name")
    page.wait_for_function("(text) => document.querySelector('tr[data-symbol=\"AAPL\"] td.name')"
                           ".textContent === text", arg=hostile)
    assert name.inner_html() == hostile.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    assert page.locator("#quotes img, #quotes script").count() == 0
    assert page.evaluate("() => window.injected === undefined")


def test_a_symbol_added_from_the_page_streams_and_leaves_with_its_tab(page_server, feed, tabs):
    page = tabs(page_server.url)
    other = tabs(page_server.url)
    wait_quotes(page, "AAPL")
    page.fill("#symbol", "nvda")
    page.press("#symbol", "Enter")
    wait_quotes(page, "NVDA")
    wait_price_change(page, "NVDA")
    assert "NVDA" in feed.subscriptions()
    assert row(other, "NVDA").count() == 0  # the other tab's symbols are its own
    # A symbol the connection layer refuses: the reason, from the server, on the page.
    page.fill("#symbol", "BAD\tNAME")
    page.click("button[type=submit]")
    page.wait_for_function("() => document.getElementById('message').textContent"
                           ".includes('whitespace')")
    assert row(page, "BAD\tNAME").count() == 0
    page.close()
    feed.wait_for(lambda: "NVDA" not in feed.subscriptions(), 10, "NVDA unsubscribed")
    # The tab left open goes on.
    wait_price_change(other, "MSFT")


def test_the_page_survives_the_feed_restarting(page_server, feed, tabs, tls):
    page = tabs(page_server.url)
    wait_quotes(page, "AAPL")
    port = feed.port
    feed.stop()
    wait_status(page, "waiting")
    with LoggedFeed(tls.context, port=port) as again:
        again.start_stream(FEED_RATE)
        quotes = int(row(page, "AAPL").get_attribute("data-quotes"))
        wait_quotes(page, "AAPL", at_least=quotes + 1)
        wait_price_change(page, "MSFT")
        wait_status(page, "live")
        assert again.subscriptions() >= set(PAGE_SYMBOLS)


def test_ten_tabs_share_one_set_of_feed_connections(page_server, feed, tabs):
    pages = [tabs(page_server.url) for _ in range(10)]
    for page in pages:
        for symbol in PAGE_SYMBOLS:
            wait_quotes(page, symbol)
    for page in pages:
        wait_price_change(page, "AAPL")
    assert feed.accepted == 1 and feed.connections == 1
    for page in pages:
        page.close()
    # Every tab's consumer has left: nothing but the canary stays subscribed.
    feed.wait_for(lambda: feed.subscriptions() <= {CANARY}, 10, "every symbol unsubscribed")
    assert feed.accepted == 1
