import sys

from pelora.feed.command import main

sys.exit(main())
