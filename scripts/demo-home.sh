# Sourced by the demo scripts: where the demo lives. Outside the checkout,
# so nothing that walks the repository (grep -r, an indexer) walks into the
# mounted folder. OSTREL_DEMO_HOME puts it elsewhere.
demo_home="${OSTREL_DEMO_HOME:-/tmp/ostrel-demo-$(id -u)}"
