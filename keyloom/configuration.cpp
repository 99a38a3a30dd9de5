// keyloom: configuration
