// Canvas layout constants, in canvas units, shared by the atoms store, the
// clipboard store and the canvas.

export const cardWidth = 260
export const cardHeight = 50
export const columnPitch = 310
export const rowOffset = 130
export const listStep = 72
export const layoutMargin = 60
export const batchGap = 24
export const rootStep = 50
export const clusterGap = 20
