"""Request bodies as the platform reads them: URL-encoded forms and multipart/form-data.

The multipart body is split on its boundary by hand (bytes in, bytes out, so file contents
come back exactly as sent); the part headers and their parameters (name, filename with
backslash escapes or RFC 2231 form) are read with the email package.
"""

import email.message
import email.utils
import urllib.parse


class FormError(ValueError):
    """A body that does not match its declared content type."""


def _header_params(headers_text):
    msg = email.message.Message()
    for line in headers_text.split("\r\n"):
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise FormError(f"malformed part header line {line!r}")
        msg[name.strip()] = value.strip()
    return msg


def _content_type(content_type):
    msg = email.message.Message()
    msg["Content-Type"] = content_type or "application/octet-stream"
    return msg


def parse_multipart(body, boundary):
    """Returns the parts in order: dicts with name, filename (None for a text field),
    content_type (None when the part has none) and data (bytes)."""
    delim = b"--" + boundary.encode("latin-1")
    start = body.find(delim)
    if start < 0:
        raise FormError("boundary not found")
    pos = start + len(delim)
    parts = []
    while True:
        if body[pos:pos + 2] == b"--":
            return parts
        # Transport padding after the boundary is allowed, then the line break.
        while body[pos:pos + 1] in (b" ", b"\t"):
            pos += 1
        if body[pos:pos + 2] != b"\r\n":
            raise FormError("missing line break after a boundary")
        pos += 2
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise FormError("body ends before the closing boundary")
        raw = body[pos:end]
        if raw.startswith(b"\r\n"):
            head, data = b"", raw[2:]
        else:
            head, sep, data = raw.partition(b"\r\n\r\n")
            if not sep:
                raise FormError("part without an empty line after its headers")
        msg = _header_params(head.decode("utf-8", errors="replace"))
        if msg.get_content_disposition() != "form-data":
            raise FormError("part without Content-Disposition: form-data")
        name = msg.get_param("name", header="content-disposition")
        if name is None:
            raise FormError("part without a name")
        parts.append({
            "name": email.utils.collapse_rfc2231_value(name),
            "filename": msg.get_filename(),
            "content_type": msg.get("Content-Type"),
            "data": data,
        })
        pos = end + 2 + len(delim)


def parse_body(content_type, body):
    """Returns (form, parts): form maps each text field to its list of values; parts is the
    multipart parts list (empty for other bodies)."""
    ct = _content_type(content_type)
    kind = ct.get_content_type()
    if kind == "multipart/form-data":
        boundary = ct.get_param("boundary")
        if not boundary:
            raise FormError("multipart body without a boundary")
        parts = parse_multipart(body, email.utils.collapse_rfc2231_value(boundary))
        form = {}
        for p in parts:
            if p["filename"] is None:
                form.setdefault(p["name"], []).append(p["data"].decode("utf-8", errors="replace"))
        return form, parts
    if kind == "application/x-www-form-urlencoded":
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise FormError("form body is not UTF-8") from None
        return urllib.parse.parse_qs(text, keep_blank_values=True), []
    return {}, []


def first(form, name):
    """The first value of a field, or "" when it is missing."""
    values = form.get(name)
    return values[0] if values else ""
