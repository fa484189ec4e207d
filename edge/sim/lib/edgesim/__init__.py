"""Stand-ins for thin-edge.io and Cumulocity that run inside an edge sandbox."""
