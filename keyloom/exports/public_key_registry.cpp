// C boundary: public_key_registry
