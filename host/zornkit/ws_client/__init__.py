"""zornkit.ws_client: the line-mapped WebSocket client ("calc> ") and its host helpers."""
