#!/bin/sh
# Stands in for bubblewrap where it cannot make its namespaces.
echo "bwrap: setting up uid map: Permission denied" >&2
exit 1
