import sys

from pelora.cli.convert import main

sys.exit(main())
