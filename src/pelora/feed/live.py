"""The live feed's behaviours, modelled on the local feed.

Measurements of the live feed show behaviours that the plain local feed does
not have. They belong here, each with a short description and the measurement
it models, built on two hooks of the server:

- a RequestHandler (``FeedServer(requests=...)``, see requests.py) sees every
  text frame of a connection: it can cap the symbols a connection is served
  (cumulative over its requests, first come first served, an unsubscribe
  freeing a slot) and refuse a request it cannot take with
  ``FeedConnection.refuse()`` (a close frame without a status code);
- ``FeedConnection.silent`` (``FeedServer.set_silent(conn_id, on)``) stops a
  connection's quotes while it still answers pings, as a live connection that
  goes quiet does.

Still to come here: the per-connection symbol cap, the refusals, a snapshot of
each symbol on subscribe, a market state per instrument type, and silence of
one chosen or random connection.
"""
