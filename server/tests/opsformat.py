"""Strict readers of what wreckyard gives its operators: the Prometheus text
exposition of /metrics and the logfmt lines on stderr. Both raise
ValueError on anything a scraper or a log collector would choke on."""
import math
import re

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE = re.compile(r"(%s)(?:\{((?:%s)(?:,%s)*)\})? (\S+)$" % (NAME, LABEL, LABEL))


def _number(text):
    if text in ("+Inf", "-Inf", "NaN"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    if not re.fullmatch(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?", text):
        raise ValueError("not a sample value: %r" % text)
    return float(text)


def parse_metrics(text):
    """{(name, ((label, value), ...)): float} after checking every rule the
    families must follow (HELP and TYPE first and once, counters named
    *_total, histograms with ascending cumulative buckets ending in +Inf
    that equals _count, a _sum)."""
    if not text.endswith("\n"):
        raise ValueError("exposition does not end in a newline")
    families, samples, current = {}, {}, None
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = "line %d: %r" % (number, line)
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            m = re.fullmatch(r"# (HELP|TYPE) (%s) (.+)" % NAME, line)
            if not m:
                raise ValueError(where)
            kind, name, rest = m.groups()
            family = families.setdefault(name, {})
            if kind in family or (kind == "HELP" and family) or (name != current and family):
                raise ValueError("HELP then TYPE once per family: " + where)
            if kind == "TYPE" and rest not in ("counter", "gauge", "histogram"):
                raise ValueError(where)
            family[kind] = rest
            current = name
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError("not a sample: " + where)
        name, labels_text, value = m.group(1), m.group(2), m.group(7)
        labels = tuple(re.findall(LABEL, labels_text or ""))
        family = families.get(current, {})
        kind = family.get("TYPE")
        base = current if kind != "histogram" else re.sub(r"_(bucket|sum|count)$", "", name)
        if kind is None or base != current or (kind != "histogram" and name != current):
            raise ValueError("sample outside its family: " + where)
        if kind == "counter" and not name.endswith("_total"):
            raise ValueError("counter not named *_total: " + where)
        if (name, labels) in samples:
            raise ValueError("repeated sample: " + where)
        samples[(name, labels)] = _number(value)
    for name, family in families.items():
        if set(family) != {"HELP", "TYPE"}:
            raise ValueError("%s lacks HELP or TYPE" % name)
        if family["TYPE"] == "histogram":
            buckets = [(float(dict(l)["le"].replace("Inf", "inf")), v) for (n, l), v in samples.items()
                       if n == name + "_bucket"]
            bounds = [b for b, _ in buckets]
            if not buckets or bounds != sorted(bounds) or not math.isinf(bounds[-1]):
                raise ValueError("%s: buckets not ascending to +Inf" % name)
            counts = [v for _, v in buckets]
            if counts != sorted(counts) or counts[-1] != samples.get((name + "_count", ())):
                raise ValueError("%s: buckets not cumulative or +Inf != _count" % name)
            if (name + "_sum", ()) not in samples:
                raise ValueError("%s: no _sum" % name)
    return samples


def histogram(samples, name):
    """[(upper bound, cumulative count)], ascending."""
    return sorted((float(dict(l)["le"].replace("Inf", "inf")), v) for (n, l), v in samples.items()
                  if n == name + "_bucket")


LOGFMT_VALUE = r'"(?:[^"\\]|\\["\\nrt]|\\x[0-9a-f]{2})*"|[^\s"=\\]+'


def _unescape(match):
    escape = match.group(1)
    if len(escape) == 3:
        return chr(int(escape[1:], 16))
    return {"n": "\n", "r": "\r", "t": "\t"}.get(escape, escape)


def parse_log_line(line):
    """[(key, value)] of one logfmt line that starts ts=, level=, event=."""
    if not line.endswith("\n") or "\n" in line[:-1]:
        raise ValueError("not one line: %r" % line)
    pairs, rest = [], line[:-1]
    while rest:
        m = re.match(r"([a-z_]+)=(%s)( |$)" % LOGFMT_VALUE, rest)
        if not m:
            raise ValueError("not logfmt at %r in %r" % (rest[:30], line))
        value = m.group(2)
        if value.startswith('"'):
            value = re.sub(r"\\(x[0-9a-f]{2}|.)", _unescape, value[1:-1])
        pairs.append((m.group(1), value))
        rest = rest[m.end():]
        if m.group(3) == " " and not rest:
            raise ValueError("trailing space: %r" % line)
    keys = [k for k, _ in pairs]
    if keys[:3] != ["ts", "level", "event"] or len(set(keys)) != len(keys):
        raise ValueError("ts, level, event first, each key once: %r" % line)
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", pairs[0][1]) or \
            pairs[1][1] not in ("info", "warn", "error"):
        raise ValueError("bad ts or level: %r" % line)
    return pairs
