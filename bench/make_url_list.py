#!/usr/bin/env python3
"""Writes bench/data/urls_mixed.txt: about 1000 URLs as they appear in pages and
feeds, for the URL benchmark. Deterministic (fixed seed), so every checkout
measures the same list. The mix: 15 percent IDN hosts (raw UTF-8, some with
percent-encoded labels), user parts, percent-encoded and raw UTF-8 bytes in paths
and queries, IPv6 literals and explicit ports, beside plain ASCII URLs.

Usage: python3 bench/make_url_list.py [output]
"""
import random
import sys
from pathlib import Path
from urllib.parse import quote

COUNT = 1000
rng = random.Random(20261227)

ascii_hosts = ["www.example.com", "en.wikipedia.org", "cdn.jsdelivr.net", "news.ycombinator.com",
               "static.example.org", "api.github.com", "www.debian.org", "shop.example.co.uk",
               "images.example.net", "docs.python.org", "mirror.example.edu", "feeds.example.fm"]
idn_hosts = ["münchen.de", "bücher.example", "straße.example.de", "日本語.jp", "пример.рф",
             "例え.テスト", "δοκιμή.gr", "café.fr", "mañana.es", "zürich.ch", "中文.cn",
             "한국어.kr", "ελληνικά.eu", "åland.fi", "smörgåsbord.se", "ö.example.at"]
ipv6_hosts = ["[::1]", "[2001:db8::1]", "[2001:db8:85a3::8a2e:370:7334]", "[fe80::1]"]
ipv4_hosts = ["127.0.0.1", "192.0.2.10", "198.51.100.7"]
users = ["user", "anonymous:guest", "me%40mail.example:s3cret", "admin:p%40ss", "bob"]
words = ["index", "wiki", "assets", "img", "css", "js", "en", "2024", "blog", "post", "user",
         "profile", "search", "static", "v1", "repos", "download", "news", "item", "archive"]
utf8_words = ["über", "Straße", "日本", "café", "résumé", "naïve", "Ελλάδα", "Москва"]
files = ["index.html", "style.css", "app.min.js", "logo.png", "Main_Page", "item",
         "article-12345.html", "photo big.jpg", "", "feed.xml", "a+b.txt"]
queries = ["", "", "", "?id=42", "?q=url+parser&page=2", "?utm_source=feed&utm_medium=rss",
           "?v=3.2.1", "?lang=en&sort=desc", "?q=%E2%82%AC+price", "?name=J%C3%BCrgen"]
fragments = ["", "", "", "", "#top", "#section-2", "#comments", "#%C3%A9t%C3%A9"]


def segment():
    roll = rng.random()
    if roll < 0.15:
        return rng.choice(utf8_words)  # raw UTF-8 bytes
    if roll < 0.30:
        return quote(rng.choice(utf8_words))  # percent-encoded UTF-8
    return rng.choice(words)


def host():
    roll = rng.random()
    if roll < 0.15:
        h = rng.choice(idn_hosts)
        if rng.random() < 0.2:
            first, _, rest = h.partition(".")
            h = quote(first) + "." + rest  # an encoded label
        return h
    if roll < 0.22:
        return rng.choice(ipv6_hosts)
    if roll < 0.27:
        return rng.choice(ipv4_hosts)
    return rng.choice(ascii_hosts)


def url():
    scheme = "https" if rng.random() < 0.7 else "http"
    authority = host()
    if rng.random() < 0.08:
        authority = rng.choice(users) + "@" + authority
    if rng.random() < 0.12:
        authority += ":" + str(rng.choice([8080, 8443, 81, 3000, 9000]))
    path = "/".join(segment() for _ in range(rng.randrange(4)))
    name = rng.choice(files).replace(" ", "%20" if rng.random() < 0.5 else " ")
    path = (path + "/" if path else "") + name
    return f"{scheme}://{authority}/{path}{rng.choice(queries)}{rng.choice(fragments)}"


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "data" / "urls_mixed.txt"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("".join(url() + "\n" for _ in range(COUNT)), encoding="utf-8")


if __name__ == "__main__":
    main()
