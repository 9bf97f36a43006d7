#!/usr/bin/env python3
"""UTF-8 through the real binary: every letter and sign of each page into
UTF-8 and back, compared with iconv; the stand-ins and malformed UTF-8; a
long 8bit line that becomes quoted-printable; an encoded word that grows
and is split; every UTF value of XLAT, BUILDENC, the route XLAT and -e, and
misspellings rejected as configuration line errors or with the usage text.
"""
import email.header
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mime_lib  # noqa: E402
from mime_lib import Install, Plan, check_copy, decoded, parse  # noqa: E402

ICONV_NAME = {"ALT": "CP866", "KOI": "KOI8-R", "WIN": "CP1251"}
HEAD = b"From: joe@host1\nTo: anna@host2\nSubject: test\nMIME-Version: 1.0\n"


def iconv(data, source, target):
    """The bytes iconv gives; None where it refuses one."""
    done = subprocess.run(["iconv", "-f", source, "-t", target], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    return done.stdout if done.returncode == 0 else None


def page_characters(page):
    """Every byte 80..FF of the page that has a character, and the UTF-8 of
    those characters, each by iconv."""
    page_bytes = bytearray()
    for b in range(0x80, 0x100):
        if iconv(bytes([b]), ICONV_NAME[page], "UTF-8") is not None:
            page_bytes.append(b)
    return bytes(page_bytes), iconv(bytes(page_bytes), ICONV_NAME[page], "UTF-8")


def single(body, charset, cte=b"8bit"):
    return HEAD + b"Content-Type: text/plain; charset=" + charset + b"\nContent-Transfer-Encoding: " + cte + \
        b"\n\n" + body


def without_envelope(copy):
    """A mailbox file without the envelope line its layout writes first."""
    return copy[copy.index(b"\n") + 1:] if copy.startswith(b"From ") else copy


def body_of(copy):
    msg = parse(copy)
    return decoded(msg)[0], msg


class Checks:
    def __init__(self):
        self.inst = Install()
        self.failures = []

    def fail(self, text):
        self.failures.append(text)

    def expect(self, what, got, want):
        if got != want:
            self.fail(f"{what}: got {got[:200]!r}, want {want[:200]!r}")

    def write(self, name, text):
        with open(os.path.join(self.inst.root, name), "w") as f:
            f.write(text)

    def raw_run(self, main_extra, route, args, message):
        """A run with its own configuration; (exit code, output, copies)."""
        r = self.inst.root
        self.write("etc/QUILLPST.CFG",
                   f"MAILDIR = {r}/mail/\r\nSPOOLDIR = {r}/spool/\r\nUSERS = anna\r\nLOCALS = host2\r\n"
                   f"POSTMASTERS = anna\r\nPOP3TYPE = OS2POPS\r\nLOGFILE = {r}/log\r\n" + main_extra)
        self.write("etc/QUILLPS2.CFG", route)
        path = os.path.join(r, "in/message.txt")
        with open(path, "wb") as f:
            f.write(message)
        box = os.path.join(r, "mail/anna")
        for name in os.listdir(box):
            os.remove(os.path.join(box, name))
        done = subprocess.run([self.inst.binary, "-c", os.path.join(r, "etc/QUILLPST.CFG")] + args +
                              ["inbound", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        # The route file the other runs use.
        self.write("etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n")
        copies = []
        for name in sorted(os.listdir(box)):
            with open(os.path.join(box, name), "rb") as f:
                copies.append(f.read())
        return done.returncode, done.stdout, copies

    # ---- every character, both ways ----
    def alphabets(self):
        for page in ("ALT", "KOI", "WIN"):
            page_bytes, utf = page_characters(page)
            letters = "".join(chr(c) for c in range(ord("А"), ord("я") + 1)) + "Ёё"
            if not all(ch.encode("utf-8") in utf for ch in letters):
                self.fail(f"{page}: iconv's table lacks a letter")
            name = mime_lib.TARGET_NAME[page].encode()
            # Into the page: a single page XLAT, the message labelled utf-8.
            copy = self.inst.run(single(utf + b"\n", b"utf-8"), Plan("", page, target=page))
            body, msg = body_of(copy)
            self.expect(f"UTF-8 into {page}", body, page_bytes + b"\n")
            self.expect(f"UTF-8 into {page}: label", msg.get_content_charset(), name.decode().lower())
            # And back: every byte of the page, including Windows-1251 98.
            every = bytes(range(0x80, 0x100)) + b"\n"
            copy = self.inst.run(single(every, name), Plan("", "UTF", target="UTF"))
            body, msg = body_of(copy)
            want = mime_lib.to_utf8(page, every)
            self.expect(f"{page} into UTF-8 (all 128 bytes)", body, want)
            self.expect(f"{page} into UTF-8, iconv's bytes", body.replace("\ufffd".encode(), b""),
                        iconv(page_bytes, ICONV_NAME[page], "UTF-8") + b"\n")
            self.expect(f"{page} into UTF-8: label", msg.get_content_charset(), "utf-8")

    # ---- multipart both ways ----
    def multiparts(self):
        text = "Съешь же этих мягких французских булок, да выпей чаю. Ёж, ёлка.\n" * 4
        for page in ("ALT", "KOI", "WIN"):
            codec = mime_lib.CODEC[page]
            name = mime_lib.TARGET_NAME[page].encode()
            utf_mail = HEAD + b"Content-Type: multipart/alternative; boundary=\"u\"\n\n--u\n" + \
                b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" + \
                b"".join(b"=%02X" % c if c >= 0x80 else bytes([c]) for c in text.encode("utf-8")) + \
                b"\n--u\nContent-Type: text/html; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n" + \
                mime_lib.base64.encodebytes(("<p>" + text + "</p>").encode("utf-8")) + b"\n--u--\n"
            plan = Plan(f"single page {page}", page, target=page)
            copy = self.inst.run(utf_mail, plan)
            for problem in check_copy(utf_mail, copy, plan):
                self.fail(f"multipart UTF-8 into {page}: {problem}")
            parts = parse(copy).get_payload()
            self.expect(f"multipart UTF-8 into {page}: text", decoded(parts[0])[0], text.encode(codec))
            # The copy back into UTF-8 gives the text again.
            plan = Plan("single page UTF", "UTF", target="UTF")
            back = self.inst.run(copy, plan)
            for problem in check_copy(copy, back, plan):
                self.fail(f"multipart {page} back into UTF-8: {problem}")
            parts = parse(back).get_payload()
            self.expect(f"multipart {page} back: text", decoded(parts[0])[0], text.encode("utf-8"))
            self.expect(f"multipart {page} back: html", decoded(parts[1])[0], ("<p>" + text + "</p>").encode())
            if name.lower() in back.lower():
                self.fail(f"multipart {page} back: the old label is left in {back[:300]!r}")

    # ---- stand-ins and malformed UTF-8 ----
    def stand_ins(self):
        signs = "— – « » “ ” „ ‘ ’ … \u00a0 № € 中 ©".encode("utf-8")
        malformed = (b"[\xe2\x82x]"       # cut by the next byte
                     b"[\xc0\xaf\xe0\x80\xaf]"  # overlong
                     b"[\xed\xa0\x80\xed\xbf\xbf]"  # surrogates
                     b"[\xf5\xff\x80\xbf]"  # never a lead, stray continuations
                     b"[\xf4\x90\x80\x80]"  # above U+10FFFF
                     b"[\xf0\x9f\x98]")     # cut at the end of the line
        body = signs + b"\n" + malformed + b"\n" + b"\xe2\x80"  # cut by the end of the body
        for page in ("ALT", "KOI", "WIN"):
            copy = self.inst.run(single(body, b"utf-8"), Plan("", page, target=page))
            got = body_of(copy)[0]
            self.expect(f"stand-ins into {page}", got, mime_lib.from_utf8(page, body))
        # Spelled out once, so that the oracle itself is checked.
        copy = self.inst.run(single(body, b"utf-8"), Plan("", "KOI", target="KOI"))
        self.expect("stand-ins into KOI, spelled out", body_of(copy)[0],
                    b"- - \" \" \" \" \" ' ' ... \x9a ? ? ? \xbf\n"
                    b"[?x][?????][??????][????][????][?]\n?")
        # A sequence cut by the 64 KiB block boundary is completed: the
        # characters straddle the file's offset 65536 wherever it falls.
        for shift in range(3):
            head = single(b"", b"utf-8") + b"x" * shift
            body = "—№".encode("utf-8") * 30000
            message = head + body
            copy = self.inst.run(message, Plan("", "WIN", target="WIN"))
            self.expect(f"block boundary, shift {shift}", body_of(copy)[0],
                        b"x" * shift + "—№".encode("cp1251") * 30000)
            copy = self.inst.run(message, Plan("", "KOI", target="KOI"))
            self.expect(f"block boundary into KOI, shift {shift}", body_of(copy)[0], b"x" * shift + b"-?" * 30000)

    # ---- lengths that change ----
    def lengths(self):
        line = "Длинная строка без переносов. " * 40  # 1200 characters, 2160 octets of UTF-8
        koi = ("Коротко.\n" + line + "\nКонец.\n").encode("koi8_r")
        copy = self.inst.run(single(koi, b"koi8-r"), Plan("", "UTF", target="UTF"))
        body, msg = body_of(copy)
        self.expect("long 8bit line: encoding", msg["Content-Transfer-Encoding"], "quoted-printable")
        self.expect("long 8bit line: text", body, koi.decode("koi8_r").encode("utf-8"))
        raw = copy.split(b"\r\n\r\n", 1)[1]
        if max(len(x) for x in raw.split(b"\n")) > 77:
            self.fail("long 8bit line: a quoted-printable line longer than 76 characters")
        # The log and SIZE see the copy's length.
        with open(os.path.join(self.inst.root, "log"), "rb") as f:
            last = f.read().splitlines()[-1]
        if b"Size=%d " % len(copy) not in last:
            self.fail(f"log size: {last!r}, copy {len(copy)}")
        code, out, copies = self.raw_run("", "CONFIG = inbound\r\nSIZE = %d\r\nXLAT = UTF\r\nFROM = *\r\nTO = *\r\n"
                                         "ACTION = POP3\r\nTARGET = anna\r\n" % (len(copy) - 1),
                                         [], single(koi, b"koi8-r"))
        # The copy outgrows the limit: not delivered (the error mail to the
        # postmaster is), and the log names the copy's length.
        with open(os.path.join(self.inst.root, "log"), "rb") as f:
            last = f.read().splitlines()[-1]
        if any(b"quoted-printable" in c for c in copies) or not last.endswith(b"Size=%d Stat=Bad" % len(copy)):
            self.fail(f"SIZE below the converted length: {last!r}")

        # An encoded word that grows past 75 characters is split.
        subject = "Съешь же этих мягких булок"
        word = "=?koi8-r?B?" + mime_lib.base64.b64encode(subject.encode("koi8_r")).decode() + "?="
        message = b"From: joe@host1\nTo: anna@host2\nSubject: " + word.encode() + \
            b"\nContent-Type: text/plain; charset=koi8-r\n\n" + koi
        copy = self.inst.run(message, Plan("", "UTF", target="UTF"))
        value = parse(copy, raw_headers=True)["Subject"]
        words = [w for w in value.split() if w.startswith("=?")]
        if len(words) < 2 or any(len(w) > 75 for w in words):
            self.fail(f"encoded word not split: {value!r}")
        for w in words:
            data, charset = email.header.decode_header(w)[0]
            if charset != "utf-8":
                self.fail(f"encoded word in {charset}")
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                self.fail(f"encoded word split inside a character: {w}")
        text = mime_lib.header_text(value)[0]
        self.expect("encoded word text", text, subject)

    # ---- the values and their misspellings ----
    def values(self):
        route = "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n"
        koi = single("Привет".encode("koi8_r") + b"\n", b"koi8-r")
        utf = single("Привет".encode("utf-8") + b"\n", b"utf-8")
        cases = [
            # (main extra, route XLAT, args, message, label, body)
            ("XLAT = UTF\r\n", None, [], koi, "utf-8", "Привет".encode()),
            ("XLAT = ALT-UTF\r\n", None, [], single("Привет".encode("cp866") + b"\n", b"ibm866"), "utf-8",
             "Привет".encode()),
            ("XLAT = koi-utf\r\n", None, [], koi, "utf-8", "Привет".encode()),
            ("", "Win-Utf", [], single("Привет".encode("cp1251") + b"\n", b"cp1251"), "utf-8", "Привет".encode()),
            ("", "UTF-ALT", [], utf, "ibm866", "Привет".encode("cp866")),
            ("XLAT = UTF-KOI\r\n", None, [], utf, "koi8-r", "Привет".encode("koi8_r")),
            ("XLAT = UTF-WIN\r\n", None, [], utf, "windows-1251", "Привет".encode("cp1251")),
            ("XLAT = WIN\r\n", None, ["-e", "utf"], utf, "windows-1251", "Привет".encode("cp1251")),
            ("XLAT = KOI\r\n", None, ["-e", "KOI-UTF"], koi, "utf-8", "Привет".encode()),
            ("XLAT = KOI\r\n", "UTF", [], koi, "utf-8", "Привет".encode()),
        ]
        for main_extra, route_xlat, args, message, label, body in cases:
            what = f"{main_extra.strip()} route={route_xlat} {args}"
            text = route if route_xlat is None else route.replace("FROM", f"XLAT = {route_xlat}\r\nFROM", 1)
            code, out, copies = self.raw_run(main_extra, text, args, message)
            if code != 0 or len(copies) != 1:
                self.fail(f"{what}: exit {code}, {len(copies)} copies: {out!r}")
                continue
            got, msg = body_of(without_envelope(copies[0]))
            self.expect(f"{what}: label", msg.get_content_charset(), label)
            self.expect(f"{what}: body", got, body + b"\n")

        # Built mail in UTF-8 is labelled so, by -e and by BUILDENC.
        for main_extra, args in (("BUILDENC = KOI-UTF\r\n", []), ("XLAT = UTF\r\n", ["-e", "KOI"]),
                                 ("", ["-e", "KOI-UTF"])):
            code, out, copies = self.raw_run(main_extra, route, ["-b", "-t", "anna@host2", "-s", "Hi"] + args,
                                             "Привет\n".encode("koi8_r"))
            if code != 0 or len(copies) != 1:
                self.fail(f"built {args}: exit {code}: {out!r}")
                continue
            header, _, body = without_envelope(copies[0]).partition(b"\r\n\r\n")
            for line in (b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=utf-8",
                         b"Content-Transfer-Encoding: 8bit"):
                if line not in header.split(b"\r\n"):
                    self.fail(f"built {main_extra.strip()} {args}: no {line!r} in {header!r}")
            self.expect(f"built {args}: body", body, "Привет\n".encode())

        # Misspellings: a configuration line error for the keys, the usage
        # text for -e.
        for main_extra, route_xlat, line in (("XLAT = UTF8\r\n", None, 8), ("BUILDENC = UTF-8\r\n", None, 8),
                                             ("XLAT = KOI-UTF8\r\n", None, 8), ("", "UTF_KOI", 2)):
            text = route if route_xlat is None else route.replace("FROM", f"XLAT = {route_xlat}\r\nFROM", 1)
            code, out, copies = self.raw_run(main_extra, text, [], koi)
            cfg = "QUILLPS2.CFG" if route_xlat else "QUILLPST.CFG"
            if code != 3 or f"{cfg} - error in line {line}".encode() not in out or copies:
                self.fail(f"misspelling {main_extra.strip()} {route_xlat}: exit {code}: {out!r}")
        code, out, copies = self.raw_run("", route, ["-e", "UTF8"], koi)
        if code != 1 or b"Usage:" not in out or copies:
            self.fail(f"-e UTF8: exit {code}: {out!r}")


def main():
    if subprocess.run(["which", "iconv"], stdout=subprocess.DEVNULL).returncode != 0:
        mime_lib.skip_or_fail("iconv is not installed")
    checks = Checks()
    for step in (checks.alphabets, checks.multiparts, checks.stand_ins, checks.lengths, checks.values):
        step()
    for f in checks.failures:
        print("FAIL", f)
    print(f"{len(checks.failures)} failures")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
