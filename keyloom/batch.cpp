// keyloom: batch
