"""Shared pieces of the MIME translation tests: a temporary installation of
quillpost, the six translation tables built from their definitions, and an
independent reader of the copies (Python's email package, plus a base64
reader that stops where the data ends) that checks the invariants of a
translated copy against its original.
"""
import base64
import email
import email.header
import email.policy
import os
import subprocess
import sys
import tempfile

SKIP = 77

PAGES = ("ALT", "KOI", "WIN", "UTF")
CODEC = {"ALT": "cp866", "KOI": "koi8_r", "WIN": "cp1251", "UTF": "utf-8"}
TARGET_NAME = {"ALT": "IBM866", "KOI": "koi8-r", "WIN": "windows-1251", "UTF": "utf-8"}
NAMES = {
    "ALT": ("ibm866", "cp866", "x-cp866", "x-cp866-u"),
    "KOI": ("koi8-r", "koi8-u", "x-koi8-r", "x-koi8-u"),
    "WIN": ("windows-1251", "cp1251", "x-cp1251", "windows1251"),
    "UTF": ("utf-8", "utf8"),
}
KOI8_U_NAMES = ("koi8-u", "x-koi8-u")
PAGE_OF = {name: page for page, names in NAMES.items() for name in names}


def skip_or_fail(reason):
    """Skips (exit 77) with the reason; under CI=true a skip is a failure."""
    print("SKIP: " + reason)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP)


_CODECS = {"ALT": "cp866", "KOI": "koi8_r", "WIN": "cp1251"}
# IBM 866 characters that KOI8-R lacks, and the KOI8-R bytes ALT-KOI gives them.
_ALT_KOI_PAIRS = {0xF2: 0x99, 0xF3: 0x98, 0xF4: 0x93, 0xF5: 0x9B, 0xF6: 0x9F, 0xF7: 0x97, 0xFC: 0xBF, 0xFD: 0x9D}


def _character(page, b):
    try:
        return bytes([b]).decode(_CODECS[page])
    except UnicodeDecodeError:
        return None


def _table(source, target):
    """A byte keeps its character where both pages have it; the bytes left
    over on each side are paired in ascending order (ALT-KOI keeps its own
    eight pairs), so every table is a permutation."""
    table = list(range(256))
    targets = {}
    for b in range(0x80, 0x100):
        c = _character(target, b)
        if c is not None:
            targets[c] = b
    used = set()
    left = []
    for b in range(0x80, 0x100):
        c = _character(source, b)
        if c is not None and c in targets:
            table[b] = targets[c]
            used.add(targets[c])
        else:
            left.append(b)
    free = [b for b in range(0x80, 0x100) if b not in used]
    if (source, target) == ("ALT", "KOI"):
        for b in left:
            table[b] = _ALT_KOI_PAIRS[b]
    elif (source, target) == ("KOI", "ALT"):
        back = {v: k for k, v in _ALT_KOI_PAIRS.items()}
        for b in left:
            table[b] = back[b]
    else:
        for b, t in zip(left, free):
            table[b] = t
    assert sorted(table) == list(range(256))
    return table


TABLES = {(s, t): _table(s, t) for s in _CODECS for t in _CODECS if s != t}


# Characters a page lacks, written out of UTF-8 as their plain form.
STAND_INS = {"\u2014": "-", "\u2013": "-", "\u00ab": '"', "\u00bb": '"', "\u201c": '"', "\u201d": '"',
             "\u201e": '"', "\u2018": "'", "\u2019": "'", "\u2026": "...", "\u00a0": " "}


def to_utf8(page, data, koi8u=False):
    """Bytes of a single-byte page as UTF-8, as the standard mapping gives
    them (Windows-1251 byte 98, which has none, as U+FFFD)."""
    codec = "koi8_u" if page == "KOI" and koi8u else CODEC[page]
    return data.decode(codec, "replace").encode("utf-8")


def from_utf8(page, data):
    """UTF-8 into a single-byte page: its own byte where the page has the
    character, else the stand-in, else "?"; malformed UTF-8 as "?" per
    maximal part (Python's decoder replaces the same way)."""
    out = bytearray()
    for ch in data.decode("utf-8", "replace"):
        try:
            out += ch.encode(CODEC[page])
        except UnicodeEncodeError:
            out += STAND_INS.get(ch, "?").encode("ascii")
    return bytes(out)


def translate(pair, data, koi8u=False):
    """`data` taken from pair[0] into pair[1]; `koi8u`: a KOI source is read
    as KOI8-U."""
    source, target = pair
    if target == "UTF":
        return to_utf8(source, data, koi8u)
    if source == "UTF":
        return from_utf8(target, data)
    table = TABLES[pair]
    return bytes(table[b] for b in data)


class Plan:
    """How a run translates: a forced table (source, target) or a single
    target page for entities that declare one of the four pages."""

    def __init__(self, label, main_xlat, args=(), forced=None, target=None):
        self.label = label
        self.main_xlat = main_xlat
        self.args = list(args)
        self.forced = forced
        self.target = forced[1] if forced else target

    def table_for(self, charset):
        """The pair of pages a text entity with this declared charset is
        translated with, or None."""
        if charset and charset not in ("us-ascii", "ascii") and charset not in PAGE_OF:
            return None
        if self.forced:
            return self.forced
        page = PAGE_OF.get(charset) if charset else None
        if page is None or page == self.target:
            return None
        return (page, self.target)


PLANS = (
    Plan("forced KOI-WIN", "KOI-WIN", forced=("KOI", "WIN")),
    Plan("single page WIN", "WIN", target="WIN"),
    Plan("-e KOI with XLAT ALT", "ALT", args=("-e", "KOI"), forced=("KOI", "ALT")),
    Plan("single page UTF", "UTF", target="UTF"),
    Plan("forced UTF-KOI", "utf-koi", forced=("UTF", "KOI")),
    Plan("-e WIN with XLAT UTF", "UTF", args=("-e", "WIN"), forced=("WIN", "UTF")),
)


class Install:
    """A temporary tree with a main configuration, a route file that
    delivers everything to anna (OS2POPS layout), and the binary."""

    def __init__(self):
        self.binary = os.environ.get("QUILLPOST_BINARY")
        if not self.binary or not os.access(self.binary, os.X_OK):
            skip_or_fail("QUILLPOST_BINARY is not set to the built program")
        self.dir = tempfile.TemporaryDirectory(prefix="qp-mime-")
        self.root = self.dir.name
        for d in ("etc", "mail", "mail/anna", "spool", "in"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.path.join(self.root, "etc/QUILLPS2.CFG"), "w") as f:
            f.write("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n")

    def run(self, message, plan):
        r = self.root
        with open(os.path.join(r, "etc/QUILLPST.CFG"), "w") as f:
            f.write(f"MAILDIR = {r}/mail/\r\nSPOOLDIR = {r}/spool/\r\nUSERS = anna\r\nLOCALS = host2\r\n"
                    f"POSTMASTERS = anna\r\nPOP3TYPE = OS2POPS\r\nLOGFILE = {r}/log\r\nXLAT = {plan.main_xlat}\r\n")
        path = os.path.join(r, "in/message.txt")
        with open(path, "wb") as f:
            f.write(message)
        box = os.path.join(r, "mail/anna")
        for name in os.listdir(box):
            os.remove(os.path.join(box, name))
        cmd = [self.binary, "-c", os.path.join(r, "etc/QUILLPST.CFG")] + plan.args + ["inbound", path]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"quillpost exited {done.returncode}: {done.stdout!r}")
        names = os.listdir(box)
        if len(names) != 1:
            raise AssertionError(f"expected one delivered copy, found {names}")
        with open(os.path.join(box, names[0]), "rb") as f:
            data = f.read()
        # The envelope line the mailbox layout writes in front.
        if not message.startswith(b"From ") and data.startswith(b"From "):
            data = data[data.index(b"\n") + 1:]
        if os.listdir(os.path.join(r, "spool")):
            raise AssertionError("a working copy was left in the spool")
        return data


def parse(data, raw_headers=False):
    """The message as Python reads it: with the default policy (which
    unfolds parameters as RFC 5322 says), or with compat32, whose header
    values are the raw text."""
    policy = email.policy.compat32 if raw_headers else email.policy.default
    return email.message_from_bytes(data, policy=policy)


_B64 = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")


def raw_body(part):
    """The body as it stands. get_payload() would decode 8-bit bytes through
    the label; the stored payload keeps them as surrogate escapes."""
    payload = part._payload  # noqa: SLF001
    return payload.encode("ascii", "surrogateescape") if isinstance(payload, str) else payload


def decode_base64_text(body):
    """The base64 data of a text body up to its padding or its first line
    that is not base64, decoded; and the bytes after it."""
    lines = body.splitlines(keepends=True)
    data = bytearray()
    used = 0
    for line in lines:
        content = line.rstrip(b"\r\n").rstrip(b" \t")
        if content and not set(content) <= _B64:
            break
        data += content
        used += len(line)
        if b"=" in content:
            break
    pad = (-len(data.rstrip(b"="))) % 4
    stripped = bytes(data).rstrip(b"=")
    return base64.b64decode(stripped + b"=" * pad) if stripped else b"", body[used:]


def decoded(part):
    """(data, rest): the decoded body of a leaf entity, and what follows
    its base64 data (empty otherwise)."""
    cte = (part.get("Content-Transfer-Encoding") or "").strip().lower()
    if cte == "base64":
        return decode_base64_text(raw_body(part))
    return part.get_payload(decode=True), b""


def entities(msg):
    """(part, inside_signed) for every entity in reading order."""
    out = []

    def visit(part, sealed):
        out.append((part, sealed))
        if part.is_multipart():
            inner = sealed or part.get_content_type() in ("multipart/signed", "multipart/encrypted")
            for sub in part.get_payload():
                visit(sub, inner)

    visit(msg, False)
    return out


def content_types(part):
    return len(part.get_all("Content-Type") or [])


def same(a, b, lenient):
    """Equal bytes; with `lenient`, equal once CR LF is read as LF (a header
    written anew ends its lines with CR LF, and broken mail can make
    readers take header lines for body lines)."""
    if a == b:
        return True
    return lenient and a is not None and b is not None and a.replace(b"\r\n", b"\n") == b.replace(b"\r\n", b"\n")


def check_copy(original, copy, plan, lenient=False):
    """The invariants of a translated copy; returns a list of problems.
    With `lenient`, a text entity may also be left exactly as it was, label
    included (what the copy does from a fault in malformed structure on)."""
    problems = []
    o_all = entities(parse(original))
    c_all = entities(parse(copy))
    if len(o_all) != len(c_all):
        return [f"{len(o_all)} entities in the original, {len(c_all)} in the copy"]
    for n, ((o, sealed), (c, _)) in enumerate(zip(o_all, c_all)):
        where = f"entity {n} ({o.get_content_type()})"
        if o.get_content_type() != c.get_content_type():
            problems.append(f"{where}: type became {c.get_content_type()}")
            continue
        if content_types(c) > max(1, content_types(o)):
            problems.append(f"{where}: {content_types(c)} Content-Type fields")
        if o.is_multipart():
            if o.get_content_maintype() == "multipart":
                if o.get_boundary() != c.get_boundary():
                    problems.append(f"{where}: boundary changed")
                if o.preamble != c.preamble or o.epilogue != c.epilogue:
                    problems.append(f"{where}: preamble or epilogue changed")
            continue
        o_data, o_rest = decoded(o)
        c_data, c_rest = decoded(c)
        label = o.get_content_charset()
        text = o.get_content_maintype() == "text" and not sealed
        pair = plan.table_for(label) if text else None
        if pair is None:
            if not same(c_data, o_data, lenient) or not same(c_rest, o_rest, lenient):
                problems.append(f"{where}: bytes changed though it is not translated")
            if c.get_content_charset() != label:
                problems.append(f"{where}: label {label} became {c.get_content_charset()}")
            continue
        if lenient and same(c_data, o_data, True) and same(c_rest, o_rest, True) and \
                c.get_content_charset() == label:
            continue
        if c_data != translate(pair, o_data, label in KOI8_U_NAMES):
            problems.append(f"{where}: text is not the original translated {pair}")
        if c_rest != o_rest:
            problems.append(f"{where}: what follows the base64 data changed")
        if c.get_content_charset() != TARGET_NAME[pair[1]].lower():
            problems.append(f"{where}: labelled {c.get_content_charset()}, not {TARGET_NAME[pair[1]]}")
        if content_types(c) != 1:
            problems.append(f"{where}: {content_types(c)} Content-Type fields")
    return problems


def header_text(value):
    """An encoded-word header value as text, each word through its own
    charset; and the charsets used."""
    pieces = email.header.decode_header(value)
    text = ""
    charsets = set()
    for data, charset in pieces:
        if isinstance(data, str):
            text += data
        else:
            text += data.decode(charset or "ascii", "replace")
            if charset:
                charsets.add(charset.lower())
    return text, charsets
