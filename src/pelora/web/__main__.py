import sys

from pelora.cli.web import main

sys.exit(main())
