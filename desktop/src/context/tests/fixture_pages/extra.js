export const extra = 'two scripts, two hashes';
