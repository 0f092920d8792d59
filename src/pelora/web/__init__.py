"""The live page: ``python -m pelora.web SYMBOL...`` serves a table of the
symbols' quotes and a chart of each one's last minutes, streamed from one
``pelora.Hub`` to every open tab. Needs the web extra: pip install 'pelora[web]'.

    app.py        LivePage: the routes, the event streams, the request checks
    static/       the page itself (index.html, app.js, style.css)
    __main__.py   the command line (pelora.cli.web)
"""
