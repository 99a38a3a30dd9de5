// C boundary: keys
