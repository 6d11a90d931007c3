"""zornkit.ws_client: the line-mapped "calc> " WebSocket client of the bench."""
