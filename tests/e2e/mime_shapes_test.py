#!/usr/bin/env python3
"""Real-world MIME shapes through the real binary, under a forced table, a
single page and a page named by -e. Each delivered copy is read back with
Python's email package: every non-text entity decodes to its original
bytes, every text entity decodes (through its own label) to the original
text translated, each entity has one Content-Type at most, and boundaries,
preambles and epilogues are unchanged. Malformed shapes are copied soundly
up to the fault and byte for byte after it.
"""
import base64
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mime_lib  # noqa: E402
from mime_lib import Install, PLANS, check_copy, header_text, parse, translate  # noqa: E402

TEXT = "Привет, мир! Съешь же этих мягких французских булок, да выпей чаю.\n" * 3
KOI = TEXT.encode("koi8_r")
# UTF-8 with signs that only some pages have, and some no page has.
UTF_TEXT = TEXT + "«Ёлка» — №5… “ещё” ‘да’ – „нет“\u00a0€ 中文\n"
UTF = UTF_TEXT.encode("utf-8")
WIN = TEXT.encode("cp1251")
ALT = TEXT.encode("cp866")
RNG = random.Random(22)
PDF = b"%PDF-1.4\n" + RNG.randbytes(3000)
PNG = b"\x89PNG\r\n\x1a\n" + RNG.randbytes(1500)
BINARY = bytes(range(256)) * 8


def b64(data, eol=b"\n"):
    return base64.encodebytes(data).replace(b"\n", eol)


def qp(data):
    out = b""
    for i, byte in enumerate(data):
        out += b"=%02X" % byte if byte >= 0x80 or byte == 0x3D else bytes([byte])
        if i % 20 == 19:
            out += b"=\n"
    return out


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


HEAD = b"From: joe@host1\nTo: anna@host2\nSubject: test\nMIME-Version: 1.0\n"


def single(cte, body, charset=b"koi8-r"):
    return HEAD + b"Content-Type: text/plain; charset=" + charset + b"\nContent-Transfer-Encoding: " + cte + \
        b"\n\n" + body


def part(ctype, body, cte=None, extra=b""):
    head = b"Content-Type: " + ctype + b"\n" if ctype else b""
    if cte:
        head += b"Content-Transfer-Encoding: " + cte + b"\n"
    return head + extra + b"\n" + body


def multipart(subtype, boundary, parts, preamble=b"This is a multi-part message.\n", epilogue=b"epilogue\n",
              head=True):
    out = (HEAD if head else b"") + b"Content-Type: multipart/" + subtype + b"; boundary=\"" + boundary + b"\"\n\n"
    out += preamble
    for p in parts:
        out += b"--" + boundary + b"\n" + p + b"\n"
    out += b"--" + boundary + b"--\n" + epilogue
    return out


def inner_multipart(subtype, boundary, parts):
    return multipart(subtype, boundary, parts, preamble=b"", epilogue=b"", head=False)


KOI_TEXT = part(b"text/plain; charset=koi8-r", KOI, b"8bit")
HTML = part(b"text/html; charset=\"KOI8-R\"", qp(b"<p>" + KOI + b"</p>"), b"quoted-printable")

FORWARDED = (b"From: boris@host3\nSubject: \xf0\xd2\xc9\xd7\xc5\xd4\nMIME-Version: 1.0\n" +
             inner_multipart(b"mixed", b"fwd-inner", [KOI_TEXT, part(b"image/png", b64(PNG), b"base64")]))

SUBJECT_WORD = "=?koi8-r?B?" + base64.b64encode("Привет".encode("koi8_r")).decode() + "?="
NAME_WORD = "=?koi8-r?Q?" + "".join("=%02X" % b for b in "Борис".encode("koi8_r")) + "?="
FILE_WORD = "=?koi8-r?B?" + base64.b64encode("отчет.pdf".encode("koi8_r")).decode() + "?="
FILE_2231 = "koi8-r''" + "".join("%%%02X" % b for b in "счет.png".encode("koi8_r"))

SHAPES = {
    "single part 7bit": single(b"7bit", b"plain ASCII text\n"),
    "single part 8bit": single(b"8bit", KOI),
    "single part quoted-printable": single(b"quoted-printable", qp(KOI)),
    "single part base64": single(b"base64", b64(KOI)),
    "single part base64, CR LF": crlf(single(b"base64", b64(KOI))),
    "no Content-Type at the top": b"From: joe@host1\nTo: anna@host2\nSubject: old style\n\n" + KOI,
    "alternative text and html": multipart(b"alternative", b"alt-1", [KOI_TEXT, HTML]),
    "mixed with PDF, PNG and binary": multipart(b"mixed", b"mix-1", [
        KOI_TEXT,
        part(b"application/pdf; name=\"report.pdf\"", b64(PDF), b"base64"),
        part(b"image/png", b64(PNG, b"\r\n"), b"base64"),
        part(b"application/octet-stream", BINARY, b"binary"),
    ]),
    "related in alternative in mixed": multipart(b"mixed", b"outer", [
        inner_multipart(b"alternative", b"middle", [
            part(b"text/plain; charset=koi8-r", qp(KOI), b"quoted-printable"),
            inner_multipart(b"related", b"inner", [
                HTML,
                part(b"image/png", b64(PNG), b"base64", b"Content-ID: <img1>\n"),
            ]),
        ]),
        part(b"application/pdf", b64(PDF), b"base64"),
    ]),
    "forwarded message/rfc822": multipart(b"mixed", b"fwd", [KOI_TEXT, part(b"message/rfc822", FORWARDED)]),
    "digest": multipart(b"digest", b"dig", [
        part(None, b"From: a@b\nSubject: one\nContent-Type: text/plain; charset=koi8-r\n\n" + KOI),
        part(None, b"From: c@d\nSubject: two\n\n" + KOI),
        part(b"text/plain; charset=koi8-r", KOI),
    ]),
    "part without Content-Type": multipart(b"mixed", b"nct", [part(None, KOI), KOI_TEXT]),
    "three pages in one message": multipart(b"mixed", b"pages", [
        KOI_TEXT,
        part(b"text/plain; charset=windows-1251", WIN, b"8bit"),
        part(b"text/plain; charset=ibm866", b64(ALT), b"base64"),
        part(b"text/plain;\n charset = \"CP866\"", qp(ALT), b"quoted-printable"),
    ]),
    "UTF-8 beside KOI8-R": multipart(b"mixed", b"utf", [
        part(b"text/plain; charset=utf-8", TEXT.encode("utf-8"), b"8bit"),
        KOI_TEXT,
        part(b"text/plain; charset=iso-8859-5", TEXT.encode("iso-8859-5"), b"8bit"),
    ]),
    "UTF-8 single part 8bit": single(b"8bit", UTF, b"utf-8"),
    "UTF-8 single part quoted-printable": single(b"quoted-printable", qp(UTF), b"UTF-8"),
    "UTF-8 single part base64, CR LF": crlf(single(b"base64", b64(UTF), b"\"utf8\"")),
    "UTF-8 alternative with an attachment": multipart(b"mixed", b"utf-mix", [
        inner_multipart(b"alternative", b"utf-alt", [
            part(b"text/plain; charset=utf-8; format=flowed", qp(UTF), b"quoted-printable"),
            part(b"text/html; charset=UTF-8", b64(b"<p>" + UTF + b"</p>"), b"base64"),
        ]),
        part(b"application/pdf", b64(PDF), b"base64"),
        part(b"text/plain; charset=koi8-u", "Україна: єїґ ЄЇҐ\n".encode("koi8_u"), b"8bit"),
    ]),
    "encoded words": (b"From: " + NAME_WORD.encode() + b" <joe@host1>\nTo: anna@host2\nSubject: " +
                      SUBJECT_WORD.encode() + b"\nMIME-Version: 1.0\n" +
                      multipart(b"mixed", b"ew", [
                          KOI_TEXT,
                          part(b"application/pdf; name=\"" + FILE_WORD.encode() + b"\"", b64(PDF), b"base64",
                               b"Content-Disposition: attachment; filename=\"" + FILE_WORD.encode() + b"\"\n"),
                          part(b"image/png", b64(PNG), b"base64",
                               b"Content-Disposition: attachment;\n filename*=" + FILE_2231.encode() + b"\n"),
                      ], head=False)),
    "list footer after base64": multipart(b"mixed", b"foot", [
        part(b"text/plain; charset=koi8-r", b64(KOI + b"x") + b"\n-- \nfooter of the mailing list\n", b"base64"),
    ]),
    "missing closing boundary": (HEAD + b"Content-Type: multipart/mixed; boundary=open\n\n--open\n" + KOI_TEXT +
                                 b"\n--open\n" + part(b"text/plain; charset=koi8-r", b64(KOI), b"base64")),
}

# Shapes whose copy must equal the message byte for byte (the top-level
# header aside, which is written with CR LF line ends).
SIGNED = multipart(b"signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256", b"sig", [
    part(b"text/plain; charset=koi8-r", qp(KOI), b"quoted-printable"),
    part(b"application/pgp-signature", b"-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n"),
])

# Malformed shapes: (message, marker); the copy from the marker's first
# occurrence on equals the message from there; the KOI8-R text part before
# the marker is translated.
DEEP = KOI_TEXT
for level in range(40, 0, -1):
    DEEP = inner_multipart(b"mixed", b"b%d" % level, [DEEP])
MALFORMED = {
    "boundary that never appears": (multipart(b"mixed", b"x", [KOI_TEXT]).replace(b"boundary=\"x\"",
                                                                                 b"boundary=\"never\""),
                                    b"This is a multi-part"),
    "nesting beyond the bound": (multipart(b"mixed", b"top", [KOI_TEXT, DEEP]), b"--b32\n"),
    "unknown transfer encoding": (multipart(b"mixed", b"uu", [
        KOI_TEXT, part(b"text/plain; charset=koi8-r", KOI, b"x-uuencode")]), b"Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: x-uuencode"),
    "broken base64": (multipart(b"mixed", b"b64", [
        KOI_TEXT, part(b"text/plain; charset=koi8-r", b64(KOI)[:152] + b"!!broken!!\n" + b64(KOI), b"base64")]),
        b"!!broken!!"),
    "broken quoted-printable": (multipart(b"mixed", b"qp", [
        KOI_TEXT, part(b"text/plain; charset=koi8-r", qp(KOI)[:90] + b"=ZZ" + qp(KOI), b"quoted-printable")]),
        b"=ZZ"),
    "part header never ended": (multipart(b"mixed", b"hdr", [KOI_TEXT]).replace(
        b"--hdr--", b"--hdr\nContent-Type: text/plain; charset=koi8-r\nno colon in this line\n" + KOI + b"\n--hdr--"),
        b"no colon"),
}


def write_shapes(directory):
    """Writes every message of the tables into `directory`, one file each,
    for the test that reads them in blocks of every size."""
    os.makedirs(directory, exist_ok=True)
    messages = dict(SHAPES)
    messages["multipart/signed"] = SIGNED
    messages.update({name: message for name, (message, _) in MALFORMED.items()})
    for n, (name, message) in enumerate(messages.items()):
        with open(os.path.join(directory, "%02d %s.eml" % (n, name.replace("/", "-"))), "wb") as f:
            f.write(message)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--write-shapes":
        return write_shapes(sys.argv[2])
    inst = Install()
    failures = []
    for plan in PLANS:
        for name, message in SHAPES.items():
            copy = inst.run(message, plan)
            for problem in check_copy(message, copy, plan):
                failures.append(f"[{plan.label}] {name}: {problem}")

        copy = inst.run(SIGNED, plan)
        body_at = SIGNED.index(b"\n\n") + 2
        copy_at = copy.index(b"\r\n\r\n") + 4 if b"\r\n\r\n" in copy else copy.index(b"\n\n") + 2
        if copy[copy_at:] != SIGNED[body_at:]:
            failures.append(f"[{plan.label}] multipart/signed: the body is not byte-identical")

        copy = inst.run(SHAPES["encoded words"], plan)
        msg = parse(copy, raw_headers=True)
        target = mime_lib.TARGET_NAME[plan.target].lower()
        for field, want in (("Subject", "Привет"), ("From", "Борис <joe@host1>")):
            text, charsets = header_text(msg[field])
            if text != want or charsets != {target}:
                failures.append(f"[{plan.label}] {field}: {text!r} in {charsets}")
            if any(len(w) > 75 for w in msg[field].split()):
                failures.append(f"[{plan.label}] {field}: an encoded word longer than 75 characters")
        parts = msg.get_payload()
        text, charsets = header_text(parts[1].get_filename())
        if text != "отчет.pdf" or charsets != {target}:
            failures.append(f"[{plan.label}] filename=: {text!r} in {charsets}")
        if parts[2].get_filename() != "счет.png" or \
                not parts[2].get("Content-Disposition").lower().split("filename*=")[1].startswith(target + "''"):
            failures.append(f"[{plan.label}] filename*=: {parts[2].get('Content-Disposition')!r}")

        for name, (message, marker) in MALFORMED.items():
            copy = inst.run(message, plan)
            tail = message[message.index(marker):]
            if copy[copy.index(marker):] != tail:
                failures.append(f"[{plan.label}] {name}: not byte-identical after the fault")
            before = copy[:copy.index(marker)]
            pair = plan.table_for("koi8-r")
            if pair and name != "boundary that never appears":
                if translate(pair, KOI) not in before:
                    failures.append(f"[{plan.label}] {name}: the sound part before the fault is not translated")
    # Built mail in the page -e names, not translated: labelled with it.
    built = mime_lib.Plan("built, -e KOI", "NONE", args=("-b", "-t", "anna@host2", "-s", "Hi", "-e", "KOI"))
    copy = inst.run(KOI, built)
    header, _, body = copy.partition(b"\r\n\r\n")
    for line in (b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=koi8-r",
                 b"Content-Transfer-Encoding: 8bit"):
        if line not in header.split(b"\r\n"):
            failures.append(f"[built] no line {line!r} in {header!r}")
    if body != KOI:
        failures.append("[built] the body changed")

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
