"""Feeds the metrics text to prometheus_client's OpenMetrics parser.

Usage: openmetrics_parse_test.py <program printing the metrics text>
"""
import subprocess
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families


def main() -> int:
    text = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    families = list(text_string_to_metric_families(text))
    names = [f.name for f in families]
    assert len(families) == 73, len(families)
    assert len(set(names)) == 73, "duplicate family"
    assert names[0] == "wayvane_connections_active", names[0]
    assert names[-1] == "wayvane_h2_bytes_relayed_total", names[-1]
    by_name = {f.name: f for f in families}
    assert sum(f.type == "gauge" for f in families) == 12
    assert sum(f.type == "counter" for f in families) == 61

    def values(name):
        return {tuple(sorted(s.labels.items())): s.value for s in by_name[name].samples}

    assert values("wayvane_connections_active") == {(): 2}
    assert values("wayvane_bytes_upstream_total") == {(): 1234}
    assert by_name["wayvane_bytes_upstream_total"].samples[0].name == (
        "wayvane_bytes_upstream_total_total")
    decisions = values("wayvane_route_decisions_total")
    tricky = (("action", "upstream"), ("outcome", "selected"),
              ("rule", 'quote"back\\slash\nline'))
    assert decisions.get(tricky) == 1, decisions
    assert values("wayvane_udp_decode_errors_total") == {(("kind", "total"),): 2}
    streams = values("wayvane_h2_streams_total")
    assert streams == {(("outcome", "opened"), ("upstream_id", "h2")): 5,
                       (("outcome", "closed"), ("upstream_id", "h2")): 2}, streams
    assert values("wayvane_h2_streams_active") == {(): 3}
    assert values("wayvane_upstream_health") == {}
    assert by_name["wayvane_connections_total"].documentation == "Total connections handled."
    print("openmetrics: 73 families parsed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
