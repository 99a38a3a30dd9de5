// keyloom: public_key_registry
