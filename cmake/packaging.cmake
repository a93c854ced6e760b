# Installation of documentation and service files, and Debian packages (CPack).
