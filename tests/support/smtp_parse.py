"""Parses a stored message with Python's email package and prints what the tests compare.

usage: /usr/bin/python3 smtp_parse.py FILE

Output, one item per line, values hex-encoded (bytes as received, decoded for parts):
  from HEX / to HEX / subject HEX / boundary HEX
  date SECONDS                      the Date header as seconds since 1970 ("-": none or unreadable)
  text HEX                          the text/plain part's payload
  textcoding CHARSET_HEX CTE_HEX    the text/plain part's charset and transfer encoding
  part NAME_HEX DATA_HEX            each attachment: filename, decoded payload
  defects N                         parser defects in the message and its parts
"""
import email
import email.policy
import email.utils
import sys


def hx(s):
    if s is None:
        return "-"
    if isinstance(s, str):
        s = s.encode("utf-8", "surrogateescape")
    return s.hex() if s else "="


with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.default)

print("from", hx(str(msg["From"]) if msg["From"] is not None else None))
print("to", hx(str(msg["To"]) if msg["To"] is not None else None))
print("subject", hx(str(msg["Subject"]) if msg["Subject"] is not None else None))
print("boundary", hx(msg.get_boundary()))
try:
    print("date", int(email.utils.parsedate_to_datetime(str(msg["Date"])).timestamp()))
except (TypeError, ValueError):
    print("date -")
defects = len(msg.defects)
for part in msg.walk():
    if part is msg:
        continue
    defects += len(part.defects)
    if part.get_content_type() == "text/plain" and part.get_filename() is None:
        print("text", hx(part.get_payload(decode=True)))
        print("textcoding", hx(part.get_content_charset()), hx(part.get("Content-Transfer-Encoding")))
    elif not part.is_multipart():
        print("part", hx(part.get_filename()), hx(part.get_payload(decode=True)))
print("defects", defects)
