import sys

from pelora.cli.stream import main

sys.exit(main())
