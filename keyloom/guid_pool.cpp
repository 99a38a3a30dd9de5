// keyloom: guid_pool
