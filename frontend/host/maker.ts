// The maker's web service. The placeholder is replaced by the origin compiled
// into each variant of the program when the front end is embedded.
export const makerOrigin: string = '__LUMEQ_MAKER_ORIGIN__'
