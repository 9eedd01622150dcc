#!/usr/bin/env bash
# Print the median table (and CPU table) from a bench.sh raw.tsv: medians over the kept runs,
# ratio = path / direct (for latencies too: above 1 is slower), spread = (max-min)/median over
# the repetitions, worst path, nsy = kept runs still flagged noisy (others used > NOISE_MAX cores).
#   bench/tunnel/summarize.sh results/<stamp>/raw.tsv
set -euo pipefail
RAW=${1:?usage: summarize.sh raw.tsv}
awk -F'\t' '
  function median(s,   n, a, i, j, t) {
    n = split(s, a, " "); if (n == 0) return ""
    for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  function spread(s,   n, a, i, mn, mx, m) {
    n = split(s, a, " "); if (n < 2) return 0; mn = mx = a[1] + 0
    for (i = 2; i <= n; i++) { if (a[i] + 0 < mn) mn = a[i] + 0; if (a[i] + 0 > mx) mx = a[i] + 0 }
    m = median(s); return (m > 0) ? 100 * (mx - mn) / m : 0 }
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["kept"] != 1 { next }
  { t = $col["test"]; p = $col["path"]; seenp[p] = 1; seent[t] = 1
    for (m in col) v[t, p, m] = v[t, p, m] " " $col[m]
    if ($col["noisy"] == 1) noisy[t]++ }
  function fmt(x, unit) {
    if (x == "" || x == "-") return "-"
    if (unit == "ms") return sprintf("%.3f", x / 1000)
    if (unit == "rps") return sprintf("%.0f", x)
    return sprintf("%.2f", x) }
  function ratio(x, d) { return (d > 0 && x != "" && x != "-") ? sprintf("%.2f", x / d) : "-" }
  function row(label, t, m, unit,   d, x, sp, i, line) {
    if (!(t in seent)) return
    d = median(v[t, "direct", m])
    line = sprintf("%-27s %9s", label, fmt(d, unit))
    sp = 0
    for (i = 1; i <= np; i++) {
      if (P[i] == "direct") continue
      x = median(v[t, P[i], m])
      line = line sprintf(" %9s %5s", fmt(x, unit), ratio(x, d))
      if (spread(v[t, P[i], m]) > sp) sp = spread(v[t, P[i], m])
    }
    if (spread(v[t, "direct", m]) > sp) sp = spread(v[t, "direct", m])
    printf "%s %6.0f%% %3s\n", line, sp, (noisy[t] ? noisy[t] : 0)
  }
  END {
    n = split("direct ssh ssh-aes ssh-tt hv-ws hv-wss", all, " ")
    np = 0; for (i = 1; i <= n; i++) if (all[i] in seenp) P[++np] = all[i]
    head = sprintf("%-27s %9s", "median of kept runs", "direct")
    for (i = 1; i <= np; i++) if (P[i] != "direct") head = head sprintf(" %9s %5s", P[i], "ratio")
    print head sprintf(" %7s %3s", "spread", "nsy")
    row("HTTP 1KiB c50 req/s", "http1k_c50", "rps", "rps")
    row("HTTP 1KiB c50 p50 ms", "http1k_c50", "p50_us", "ms")
    row("HTTP 1KiB c50 p99 ms", "http1k_c50", "p99_us", "ms")
    row("HTTP 1KiB c1 req/s", "http1k_c1", "rps", "rps")
    row("HTTP 1KiB c1 p50 ms", "http1k_c1", "p50_us", "ms")
    row("HTTP 1KiB c1 p99 ms", "http1k_c1", "p99_us", "ms")
    row("HTTP 100KiB c10 req/s", "http100k_c10", "rps", "rps")
    row("HTTP 100KiB c10 MiB/s", "http100k_c10", "mib_s", "")
    row("HTTP 100KiB c10 p50 ms", "http100k_c10", "p50_us", "ms")
    row("HTTP 100KiB c10 p99 ms", "http100k_c10", "p99_us", "ms")
    row("TCP 1 stream up Gbit/s", "tcp_up", "gbit_s", "")
    row("TCP 1 stream down Gbit/s", "tcp_down", "gbit_s", "")
    row("TCP -P8 up Gbit/s", "tcp_p8", "gbit_s", "")
    row("HTTP 1KiB close c10 req/s", "http1k_close", "rps", "rps")
    row("HTTP 1KiB close c10 p50 ms", "http1k_close", "p50_us", "ms")
    row("HTTP 1KiB close c10 p99 ms", "http1k_close", "p99_us", "ms")
    print ""
    print "CPU, median % of one core (2 cores = 200%): load client | nginx | iperf3-s | sshd | ssh | halvarin agent | halvarin-server | kernel threads | whole machine busy | others"
    split("http1k_c50 http1k_c1 http100k_c10 tcp_up tcp_down tcp_p8 http1k_close", T, " ")
    printf "%-14s %-8s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n", "test", "path", "client", "nginx", "iperf", "sshd", "ssh", "agent", "hvsrv", "kthr", "busy", "others", "errors"
    for (i = 1; i <= 7; i++) for (j = 1; j <= np; j++) { t = T[i]; p = P[j]; if (!((t, p, "test") in v)) continue
      printf "%-14s %-8s %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %6s\n", t, p, median(v[t, p, "client_pct"]), median(v[t, p, "nginx_pct"]),
        median(v[t, p, "iperf3s_pct"]), median(v[t, p, "sshd_pct"]), median(v[t, p, "ssh_pct"]), median(v[t, p, "agent_pct"]),
        median(v[t, p, "hvsrv_pct"]), median(v[t, p, "kthreads_pct"]), median(v[t, p, "busy_pct"]), median(v[t, p, "foreign_pct"]),
        median(v[t, p, "errors"]) }
  }' "$RAW"
