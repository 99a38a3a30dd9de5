// keyloom: private_key_files
