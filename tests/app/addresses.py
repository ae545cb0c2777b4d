"""Finds the addresses in what the program serves that would make a browser contact a host.

`scan(url, content_type, body)` reads one answer the way a browser would use it and returns
(faults, loads, links): the faults are addresses on other hosts that the browser would load or
follow, or that sit where the kind of file has no place for plain text; loads and links are the
absolute addresses on the same origin that the answer loads (scripts, style sheets, fonts,
images) or merely links to (anchors, form targets, source maps).

What is plainly text is allowed: the text and comments of a page, the comments of scripts and
style sheets (library licences name their home pages there), plain-text files, the contents of
a source map's sources, and in XML the namespace names and the document type's identifiers,
which no browser fetches. Everything else that names another host is a fault.
"""
import html.parser
import json
import re
import urllib.parse

ABSOLUTE = re.compile(r"(?:https?:)?//[^\s\"'<>()\\,;]+", re.I)
WITH_SCHEME = re.compile(r"https?://[^\s\"'<>()\\]+", re.I)

# Attributes whose value is an address the browser fetches or follows.
URL_ATTRIBUTES = {"href", "src", "action", "formaction", "poster", "data", "background", "cite",
                  "manifest", "icon", "ping", "longdesc", "xlink:href"}
# Elements whose address is loaded with the page, not only followed on a click.
LOADING = {("script", "src"), ("img", "src"), ("iframe", "src"), ("embed", "src"),
           ("source", "src"), ("video", "src"), ("video", "poster"), ("audio", "src"),
           ("object", "data"), ("input", "src"), ("track", "src"), ("frame", "src")}
LOADED_LINKS = {"stylesheet", "icon", "preload", "prefetch", "modulepreload", "manifest",
                "apple-touch-icon", "dns-prefetch", "preconnect"}


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme, parts.netloc


def _resolve(base, address, faults, own, what):
    """The absolute form of `address`, put into `own` when it is on base's origin; a foreign
    one is a fault."""
    address = address.strip()
    if not address or address.startswith(("#", "data:", "javascript:", "mailto:")):
        return
    absolute = urllib.parse.urljoin(base, address)
    if _origin(absolute) != _origin(base):
        faults.append(f"{what}: {address}")
    else:
        own.add(urllib.parse.urldefrag(absolute)[0])


# ---- style sheets ----------------------------------------------------------------------------

def _strip_css_comments(css):
    """(code, comments) of a style sheet; strings are kept in the code."""
    code, comments, at = [], [], 0
    while at < len(css):
        c = css[at]
        if css.startswith("/*", at):
            end = css.find("*/", at + 2)
            end = len(css) if end < 0 else end + 2
            comments.append(css[at:end])
            at = end
        elif c in "\"'":
            end = at + 1
            while end < len(css) and css[end] != c:
                end += 2 if css[end] == "\\" else 1
            code.append(css[at:end + 1])
            at = end + 1
        else:
            code.append(c)
            at += 1
    return "".join(code), comments


CSS_URL = re.compile(r"""url\(\s*(?:"([^"]*)"|'([^']*)'|([^)\s]*))\s*\)""", re.I)
CSS_IMPORT = re.compile(r"""@import\s+(?:"([^"]*)"|'([^']*)')""", re.I)
MAP_COMMENT = re.compile(r"[#@]\s*sourceMappingURL=(\S+)")


def _scan_css(base, css, faults, loads, links):
    code, comments = _strip_css_comments(css)
    for pattern in (CSS_URL, CSS_IMPORT):
        for match in pattern.finditer(code):
            _resolve(base, next(g for g in match.groups() if g is not None), faults, loads,
                     "style sheet loads")
    rest = CSS_IMPORT.sub("", CSS_URL.sub("", code))
    faults += [f"style sheet names {m}" for m in WITH_SCHEME.findall(rest)]
    for comment in comments:
        for target in MAP_COMMENT.findall(comment):
            _resolve(base, target.rstrip("*/"), faults, links, "source map")


# ---- scripts ---------------------------------------------------------------------------------

# After these, a "/" starts a regular expression, not a division.
REGEX_BEFORE = set("(,=:[!&|?{};+-*%<>~^") | {""}
REGEX_KEYWORDS = ("return", "typeof", "instanceof", "in", "of", "new", "delete", "void",
                  "throw", "case", "do", "else")


def _split_js(js):
    """(code, strings, comments) of a script: the code outside literals and comments, and the
    text of every string or regular-expression literal and of every comment."""
    code, strings, comments, at, last = [], [], [], 0, ""
    n = len(js)
    while at < n:
        c = js[at]
        if js.startswith("//", at) or js.startswith("/*", at):
            end = js.find("\n" if js[at + 1] == "/" else "*/", at + 2)
            end = n if end < 0 else (end if js[at + 1] == "/" else end + 2)
            comments.append(js[at:end])
            at = end
        elif c in "\"'`":
            end = at + 1
            while end < n and js[end] != c:
                end += 2 if js[end] == "\\" else 1
            strings.append(js[at + 1:end])
            at, last = end + 1, c
        elif c == "/" and (last in REGEX_BEFORE or _keyword_before(js, at)):
            end, in_class = at + 1, False
            while end < n and (js[end] != "/" or in_class) and js[end] != "\n":
                if js[end] == "\\":
                    end += 1
                elif js[end] == "[":
                    in_class = True
                elif js[end] == "]":
                    in_class = False
                end += 1
            strings.append(js[at + 1:end])
            at, last = end + 1, "/"
        else:
            code.append(c)
            if not c.isspace():
                last = c
            at += 1
    return "".join(code), strings, comments


def _keyword_before(js, at):
    word = re.search(r"(?<![\w$.])([A-Za-z]+)\s*$", js[max(0, at - 12):at])
    return bool(word) and word.group(1) in REGEX_KEYWORDS


def _scan_js(base, js, faults, links):
    code, strings, comments = _split_js(js)
    for text in strings:
        faults += [f"script names {m}" for m in ABSOLUTE.findall(text)
                   if m.lower().startswith(("http", "//")) and "." in m]
    for comment in comments:
        for target in MAP_COMMENT.findall(comment):
            _resolve(base, target, faults, links, "source map")
    # Outside literals and comments a script holds no address.
    faults += [f"script code names {m}" for m in WITH_SCHEME.findall(code)]


# ---- pages -----------------------------------------------------------------------------------

class _PageReader(html.parser.HTMLParser):
    def __init__(self, base, faults, loads, links):
        super().__init__(convert_charrefs=True)
        self.base, self.faults, self.loads, self.links = base, faults, loads, links
        self.inline = None  # "script" or "style" while inside one without src
        self.text = []

    def handle_starttag(self, tag, attrs):
        attrs = [(name, value or "") for name, value in attrs]
        rel = {word.lower() for name, value in attrs if name == "rel" for word in value.split()}
        for name, value in attrs:
            if name in URL_ATTRIBUTES:
                loaded = (tag, name) in LOADING or (tag == "link" and rel & LOADED_LINKS)
                _resolve(self.base, value, self.faults, self.loads if loaded else self.links,
                         f"<{tag} {name}>")
            elif name == "srcset":
                for candidate in value.split(","):
                    if candidate.strip():
                        _resolve(self.base, candidate.split()[0], self.faults, self.loads,
                                 f"<{tag} srcset>")
            elif name == "style":
                _scan_css(self.base, value, self.faults, self.loads, self.links)
            elif name == "content" and "url=" in value.lower():  # <meta http-equiv=refresh>
                _resolve(self.base, value.lower().split("url=", 1)[1], self.faults, self.links,
                         f"<{tag} content>")
            elif tag in ("input", "textarea", "option") and name == "value":
                continue  # a form field's text (a user's own words) is never fetched
            elif WITH_SCHEME.search(value):
                self.faults.append(f"<{tag} {name}> names {value}")
        if tag in ("script", "style") and not any(name == "src" for name, _ in attrs):
            self.inline, self.text = tag, []

    def handle_endtag(self, tag):
        if tag == self.inline:
            body = "".join(self.text)
            if tag == "script":
                _scan_js(self.base, body, self.faults, self.links)
            else:
                _scan_css(self.base, body, self.faults, self.loads, self.links)
            self.inline = None

    def handle_data(self, data):
        if self.inline:
            self.text.append(data)


# ---- other kinds -----------------------------------------------------------------------------

XML_COMMENT = re.compile(r"<!--.*?-->", re.S)
XML_DOCTYPE = re.compile(r"<!DOCTYPE[^>\[]*(\[.*?\])?\s*>", re.S | re.I)
XML_NAMESPACE = re.compile(r"""\sxmlns(?::[\w.-]+)?\s*=\s*("[^"]*"|'[^']*')""")


def _scan_xml(text, faults):
    rest = XML_NAMESPACE.sub(" ", XML_DOCTYPE.sub("", XML_COMMENT.sub("", text)))
    faults += [f"XML names {m}" for m in WITH_SCHEME.findall(rest)]


def _scan_source_map(base, text, faults, links):
    source_map = json.loads(text)
    root = source_map.get("sourceRoot") or ""
    for source in source_map.get("sources", []):
        _resolve(base, root + source, faults, links, "source map's source")
    if source_map.get("file"):
        _resolve(base, source_map["file"], faults, links, "source map's file")


def scan(url, content_type, body):
    """(faults, loads, links) of one answer; see the module's comment."""
    faults, loads, links = [], set(), set()
    kind = content_type.split(";")[0].strip().lower()
    path = urllib.parse.urlsplit(url).path
    if kind == "text/html":
        reader = _PageReader(url, faults, loads, links)
        reader.feed(body.decode("utf-8", "replace"))
        reader.close()
    elif kind == "text/css":
        _scan_css(url, body.decode("utf-8", "replace"), faults, loads, links)
    elif kind in ("text/javascript", "application/javascript"):
        _scan_js(url, body.decode("utf-8", "replace"), faults, links)
    elif kind == "application/json" and path.endswith(".map"):
        _scan_source_map(url, body.decode("utf-8"), faults, links)
    elif kind in ("text/xml", "application/xml", "image/svg+xml"):
        _scan_xml(body.decode("utf-8", "replace"), faults)
    elif kind == "text/plain":
        pass  # read by people, never by the browser as a list of things to fetch
    else:
        # Images, fonts and anything else: the browser takes them as data and follows nothing
        # in them, but an address there would still be out of place.
        faults += [f"{kind} holds {m.decode('latin-1')}"
                   for m in re.findall(rb"https?://[\x21-\x7e]+", body)]
    return faults, loads, links
