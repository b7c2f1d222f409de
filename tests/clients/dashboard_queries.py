#!/usr/bin/env python3
"""Runs the queries of a Grafana dashboard's panels against Prometheus, as Grafana would send them.

    dashboard_queries.py DASHBOARD --prometheus URL --scrape-interval 15s \
        --var instance=gpu-host:9100 --var gpu=0000:03:00.0 [--variables] [--time T] [--decimals N]
    dashboard_queries.py DASHBOARD --print --scrape-interval 15s --var ...

Each panel's targets (rows' panels included, hidden targets left out), in the dashboard's
order, are expanded as Grafana's Prometheus data source expands them and run as instant
queries (at --time, by default now) through the HTTP API. One line per returned series:

    PANEL TITLE | refId | labels (k=v, sorted, comma-separated; - for none) | value

The labels are those of the series less __name__, job, and the labels that the dashboard's
query variables take their values from (instance and pci_address here), which the variables
pin. The value is rounded to --decimals places (2 by default), trailing zeros dropped; when a
value mapping of the panel matches it, the mapped text follows in parentheses, as the panel
shows it. A target that returns no series prints one line whose value is `none`, followed by
the panel's noValue text in parentheses when none of the panel's targets returned a series
(what the panel then shows). With --variables, each query variable's values come first, one
line each: `Variable NAME | - | - | VALUE`. With --print, nothing is queried: each target's
expanded expression is printed instead, `PANEL TITLE | refId | EXPR`.

Expansion, as Grafana does it for a Prometheus panel:
- $name, ${name}, ${name:raw} and [[name]] take the value given with --var. A variable given
  no value and not built in stops the run (status 2), as does a format other than raw. Values are escaped as Grafana escapes a single-valued variable (neither
  multi nor include-all): a backslash doubled, a single quote as \\' (raw: as given).
- $__interval is taken as the scrape interval, as on a dashboard whose step is the scrape
  interval (the data source's "Scrape interval", Grafana's floor for the step), and
  $__interval_ms the same in milliseconds.
- $__rate_interval is max($__interval + scrape interval, 4 x scrape interval), as Grafana
  computes it; with $__interval taken as the scrape interval that is 4 x the scrape interval
  (60s for 15s). Grafana writes both intervals in seconds ("60s"); a fraction of a second is
  written in milliseconds here, as PromQL takes no fractional seconds.

Status 0 when every query ran (whatever it returned); 2 when the dashboard cannot be expanded
or Prometheus refuses a query; 1 when Prometheus cannot be reached or a file cannot be read.
Python's standard library only.
"""
import argparse
import json
import math
import re
import signal
import sys
import urllib.error
import urllib.parse
import urllib.request

# Grafana's variable syntax: $name, [[name]] or [[name:format]], ${name} or ${name:format}.
VARIABLE = re.compile(r"\$(\w+)|\[\[(\w+?)(?::(\w+))?\]\]|\$\{(\w+)(?:\.([^:^}]+))?(?::([^}]+))?\}")
DURATION = re.compile(r"(\d+(?:\.\d+)?)(ms|s|m|h|d|w|y)")
UNIT_SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}
LABEL_VALUES = re.compile(r"^\s*label_values\(\s*(?:(.*?)\s*,\s*)?(\w+)\s*\)\s*$", re.S)


class DashboardError(Exception):
    pass


def seconds(duration):
    """A Prometheus duration (15s, 1m30s, 500ms) in seconds."""
    parts = DURATION.findall(duration)
    if not parts or "".join(n + u for n, u in parts) != duration:
        raise DashboardError("not a duration: %r" % duration)
    return sum(float(n) * UNIT_SECONDS[u] for n, u in parts)


def interval_text(secs):
    if float(secs).is_integer():
        return "%ds" % secs
    return "%dms" % round(secs * 1000)


def escape(value):
    # Grafana's prometheusRegularEscape (classic behaviour), for a single-valued variable.
    return value.replace("\\", "\\\\").replace("'", "\\\\'")


def expand(text, values, scrape):
    interval = scrape
    rate_interval = max(interval + scrape, 4 * scrape)
    builtins = {
        "__interval": interval_text(interval),
        "__interval_ms": "%d" % round(interval * 1000),
        "__rate_interval": interval_text(rate_interval),
    }

    def replace(match):
        name = match.group(1) or match.group(2) or match.group(4)
        form = match.group(3) or match.group(6)
        if match.group(5):
            raise DashboardError("field paths are not supported: %s" % match.group(0))
        if name in builtins:
            return builtins[name]
        if name not in values:
            raise DashboardError("no value for the variable %s in %r" % (name, text))
        if form is None:
            return escape(values[name])
        if form == "raw":
            return values[name]
        raise DashboardError("unsupported format %s in %s" % (form, match.group(0)))

    return VARIABLE.sub(replace, text)


def panels_of(dashboard):
    for panel in dashboard.get("panels", []):
        if panel.get("type") == "row":
            yield from panel.get("panels", [])
        else:
            yield panel


def query_variables(dashboard):
    """Each query variable, with its query's text (Grafana stores it bare or in an object)."""
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable.get("query")
        if isinstance(query, dict):
            query = query.get("query", "")
        yield variable, query or ""


def pinned_labels(dashboard):
    """The labels that the query variables take their values from."""
    labels = set()
    for _, query in query_variables(dashboard):
        match = LABEL_VALUES.match(query)
        if match:
            labels.add(match.group(2))
    return labels


class Prometheus:
    def __init__(self, url, when):
        self.url = url.rstrip("/")
        self.when = when

    def call(self, path, params):
        data = urllib.parse.urlencode(params).encode()
        try:
            with urllib.request.urlopen(self.url + path, data=data, timeout=30) as response:
                answer = json.load(response)
        except urllib.error.HTTPError as error:
            body = error.read().decode(errors="replace")
            raise DashboardError("%s %s: HTTP %d: %s" % (path, params, error.code, body.strip()))
        if answer.get("status") != "success":
            raise DashboardError("%s %s: %s" % (path, params, answer))
        return answer["data"]

    def instant(self, expr):
        params = [("query", expr)]
        if self.when:
            params.append(("time", self.when))
        data = self.call("/api/v1/query", params)
        if data["resultType"] == "vector":
            return [(s["metric"], s["value"][1]) for s in data["result"]]
        if data["resultType"] == "scalar":
            return [({}, data["result"][1])]
        raise DashboardError("%r gives a %s, not an instant vector" % (expr, data["resultType"]))

    def label_values(self, selector, label):
        if selector:
            series = self.call("/api/v1/series", [("match[]", selector)])
            return sorted({s[label] for s in series if label in s})
        return sorted(self.call("/api/v1/label/%s/values" % label, []))


def rounded(value, decimals):
    number = float(value)
    if math.isnan(number) or math.isinf(number):
        return value
    text = "%.*f" % (decimals, number)
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def mapped(value, mappings):
    """The text of the first of the panel's value mappings that matches, as Grafana applies them."""
    number = float(value)
    # Grafana matches a value mapping's key against the number written as JavaScript writes it.
    key = str(int(number)) if number.is_integer() else repr(number)
    for mapping in mappings:
        kind, options = mapping.get("type"), mapping.get("options", {})
        if kind == "value":
            if key in options:
                return options[key].get("text")
        elif kind == "special":
            if math.isnan(number) and options.get("match") in ("nan", "null+nan"):
                return options["result"].get("text")
        else:
            raise DashboardError("value mappings of type %s are not supported" % kind)
    return None


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that has had enough ends the run quietly
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("dashboard")
    parser.add_argument("--prometheus", metavar="URL", help="Prometheus's base URL")
    parser.add_argument("--scrape-interval", required=True, metavar="DURATION")
    parser.add_argument("--var", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--time", help="evaluation time (RFC 3339 or Unix time); now by default")
    parser.add_argument("--decimals", type=int, default=2)
    parser.add_argument("--variables", action="store_true", help="print the query variables' values first")
    parser.add_argument("--print", action="store_true", help="print the expanded queries, query nothing")
    args = parser.parse_args()
    if not args.print and not args.prometheus:
        parser.error("--prometheus is needed unless --print")
    values = {}
    for pair in args.var:
        name, sep, value = pair.partition("=")
        if not sep:
            parser.error("--var takes NAME=VALUE: %r" % pair)
        values[name] = value

    try:
        scrape = seconds(args.scrape_interval)
        with open(args.dashboard) as f:
            dashboard = json.load(f)
        prometheus = None if args.print else Prometheus(args.prometheus, args.time)
        if args.variables and prometheus:
            for variable, query in query_variables(dashboard):
                match = LABEL_VALUES.match(expand(query, values, scrape))
                if not match:
                    raise DashboardError("unsupported variable query %r" % query)
                for value in prometheus.label_values(match.group(1), match.group(2)):
                    print("Variable %s | - | - | %s" % (variable["name"], value))
        hidden = {"__name__", "job"} | pinned_labels(dashboard)
        for panel in panels_of(dashboard):
            title = expand(panel.get("title", ""), values, scrape)
            defaults = panel.get("fieldConfig", {}).get("defaults", {})
            lines, empty, returned = [], [], False
            for target in panel.get("targets", []):
                if target.get("hide"):
                    continue
                expr = expand(target.get("expr", ""), values, scrape)
                ref = target.get("refId", "-")
                if prometheus is None:
                    print("%s | %s | %s" % (title, ref, " ".join(expr.split())))
                    continue
                results = []
                for metric, value in prometheus.instant(expr):
                    labels = ",".join("%s=%s" % kv for kv in sorted(metric.items()) if kv[0] not in hidden)
                    text = rounded(value, args.decimals)
                    shown = mapped(value, defaults.get("mappings", []))
                    results.append((labels or "-", text + (" (%s)" % shown if shown is not None else "")))
                if not results:
                    empty.append(len(lines))
                    lines.append([title, ref, "-", "none"])
                returned = returned or bool(results)
                lines.extend([title, ref, labels, text] for labels, text in sorted(results))
            if not returned and "noValue" in defaults:
                for i in empty:
                    lines[i][3] += " (%s)" % defaults["noValue"]
            for line in lines:
                print(" | ".join(line))
    except (DashboardError, OSError, ValueError) as error:
        print("dashboard_queries: %s" % error, file=sys.stderr)
        sys.exit(2 if isinstance(error, DashboardError) else 1)


if __name__ == "__main__":
    main()
