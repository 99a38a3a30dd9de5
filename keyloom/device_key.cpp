// keyloom: device_key
