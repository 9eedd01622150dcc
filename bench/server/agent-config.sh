# Sourced by the bench/server scripts and bench/tunnel/per-request.sh: the agent's configuration,
# one HTTP tunnel "bench" to the private nginx on $HTTP_PORT, authenticated with $TOKEN.
#   agent_config FILE
agent_config() {
  cat >"$1" <<YML
authtoken: $TOKEN
web_addr: "false"
tunnels:
  bench:
    proto: http
    addr: $HTTP_PORT
    subdomain: bench
YML
}
