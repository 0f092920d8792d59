"""The command lines, one module per command.

    stream.py         python -m pelora: the live table or JSON lines
    record.py         its --record: every received frame into a recording
    views.py          the live table and the JSON lines (also the reader's)
    candles.py        --bars: candles in place of quotes, live or from a recording
    sink_options.py   its --publish and --parquet options, and the sinks they open
    consume.py        python -m pelora.consume: what --publish wrote, read back
    convert.py        python -m pelora.recording: a recording decoded into quotes
    parquet.py        python -m pelora.sinks.parquet: a recording into Parquet files
    web.py            python -m pelora.web: the live page, served from one hub
    common.py         what they share: the one-line parser, argument checks,
                      exit statuses, the line that says how a run ended
"""
